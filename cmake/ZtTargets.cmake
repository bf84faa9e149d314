# Shared compile settings and the helpers every folder uses.
add_library(zt_options INTERFACE)
target_compile_options(zt_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow>
  $<$<BOOL:${ZT_WERROR}>:-Werror>)
target_include_directories(zt_options INTERFACE
  "${PROJECT_SOURCE_DIR}/src"
  "${PROJECT_BINARY_DIR}/generated")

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
