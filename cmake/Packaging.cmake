# Install layout and the Debian package that the updater installs (bundle=deb).
#
#   <prefix>/bin/zelvane-tarsel
#   <prefix>/lib/zelvane-tarsel/web-extensions/zelvane-bridge.so
#       found by the program as ../lib/zelvane-tarsel/web-extensions from its
#       own binary (webshell default_extensions_dir), so the path is literal:
#       never the multiarch libdir of GNUInstallDirs
#   <prefix>/share/applications/com.zelvane.tarsel.desktop
#   <prefix>/share/icons/hicolor/{32x32,128x128,256x256}/apps/com.zelvane.tarsel.png
#   <prefix>/share/man/man1/zelvane-tarsel.1.gz
#   <prefix>/share/doc/zelvane-desktop/{copyright,changelog.gz}
#   <prefix>/share/lintian/overrides/zelvane-desktop
#
# The package: cmake --build <dir> && (cd <dir> && cpack), or
# cpack --config <dir>/CPackConfig.cmake -B <out>. It is not part of the
# default build.

set(ZT_PKG_NAME "zelvane-desktop")
set(ZT_PKG_SRC "${PROJECT_SOURCE_DIR}/packaging")
set(ZT_PKG_GEN "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${ZT_PKG_GEN}")

install(TARGETS zelvane-tarsel RUNTIME DESTINATION bin)
install(TARGETS zt_web_extension LIBRARY DESTINATION lib/zelvane-tarsel/web-extensions)
install(FILES "${ZT_PKG_SRC}/com.zelvane.tarsel.desktop" DESTINATION share/applications)

# The packaging icons of the identity (config/icons); icns and ico are for
# other platforms' packages and stay out of this one.
foreach(pair "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES "${PROJECT_SOURCE_DIR}/config/icons/${file}"
          DESTINATION "share/icons/hicolor/${size}/apps" RENAME com.zelvane.tarsel.png)
endforeach()

# Debian wants these compressed with gzip -9n (no name, no time stamp), so
# the bytes are the same on every build. Cheap: done when configuring.
find_program(ZT_GZIP gzip REQUIRED)
foreach(pair "zelvane-tarsel.1:zelvane-tarsel.1.gz" "changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  execute_process(COMMAND "${ZT_GZIP}" -9n -c "${ZT_PKG_SRC}/${in}" OUTPUT_FILE "${ZT_PKG_GEN}/${out}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${ZT_PKG_SRC}/${in} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZT_PKG_SRC}/${in}")
endforeach()
install(FILES "${ZT_PKG_GEN}/zelvane-tarsel.1.gz" DESTINATION share/man/man1)
install(FILES "${ZT_PKG_SRC}/copyright" "${ZT_PKG_GEN}/changelog.gz" DESTINATION "share/doc/${ZT_PKG_NAME}")
install(FILES "${ZT_PKG_SRC}/lintian/${ZT_PKG_NAME}" DESTINATION share/lintian/overrides)

set(ZT_PACKAGE_MAINTAINER "Zelvane <packages@zelvane.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${ZT_PKG_NAME}")
set(CPACK_PACKAGE_VENDOR "Zelvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Tarsel collaboration server")
set(CPACK_PACKAGE_DESCRIPTION "Zelvane Tarsel shows the Tarsel web application in a native window and adds a
tray icon with connection and sync status, desktop notifications with actions,
two-way synchronisation of local folders with Vaulto folders, and the opening
of local office documents in the Tarsel editor.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tray library is opened at run time and updates are installed through
# pkexec: both are wanted, neither is needed to start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
