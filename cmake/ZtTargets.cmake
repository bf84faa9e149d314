# Shared compile settings and the helpers every folder uses.
add_library(zt_options INTERFACE)
target_compile_options(zt_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow>
  $<$<BOOL:${ZT_WERROR}>:-Werror>)
target_include_directories(zt_options INTERFACE
  "${PROJECT_SOURCE_DIR}/src"
  "${PROJECT_BINARY_DIR}/generated")

# Asio and Beast are compiled once, in zt_asio, not in every unit that uses
# them. Every unit must then see the same definitions, or the program breaks
# the one-definition rule; they reach the whole tree with zt_options, which
# every target links. The static library only adds to a link what it uses.
add_library(zt_asio STATIC
  "${PROJECT_SOURCE_DIR}/src/runtime/asio/asio_impl.cpp"
  "${PROJECT_SOURCE_DIR}/src/runtime/asio/asio_ssl_impl.cpp")
target_compile_definitions(zt_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_compile_options(zt_asio PRIVATE -Wall -Wextra -Wpedantic -Wshadow $<$<BOOL:${ZT_WERROR}>:-Werror>)
target_link_libraries(zt_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_link_libraries(zt_options INTERFACE zt_asio)

# zt_library(<name> SOURCES ... LIBS ...): one static library per folder.
function(zt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC zt_options ${A_LIBS})
endfunction()

# zt_test(<name> LABEL unit|net|gui SOURCES ... LIBS ...): one gtest binary,
# discovered when ctest runs so that a GUI binary never runs at build time.
function(zt_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zt_options ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
endfunction()
