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

# Precompiled headers for the test code. Parsing the JSON library, GoogleTest
# and the standard headers was about half of a typical test unit's compile
# time. A precompiled header only serves units compiled with the same flags,
# so each group (test libraries, test programs) shares one, built by a stub
# target of that group; the targets only reuse it.
#
# GCC 12 does not keep #pragma GCC diagnostic in a precompiled header (fixed
# in GCC 13): the standard library's own pragmas around its string copies are
# lost, and their known false positives (-Warray-bounds, -Wstringop-*) surface
# in any unit that joins strings or paths with operator+. So the product code
# has no precompiled header and keeps every warning; the test units turn off
# only what those pragmas turn off.
option(ZT_PCH "Precompile the headers most test units include" ON)
set(ZT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp>)
if(ZT_PCH AND ZT_BUILD_TESTS)
  add_library(zt_pch_test_lib OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp")
  target_link_libraries(zt_pch_test_lib PRIVATE zt_options fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(zt_pch_test_lib PRIVATE ${ZT_PCH_HEADERS})
  # An executable, so that its flags are those of the test programs (-fPIE).
  add_executable(zt_pch_test "${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp")
  target_link_libraries(zt_pch_test PRIVATE zt_options fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
    GTest::gtest GTest::gtest_main)
  target_precompile_headers(zt_pch_test PRIVATE ${ZT_PCH_HEADERS} <gtest/gtest.h>)
  # A header is refused where the flags that define macros differ: every
  # user gets -pthread with GLib's flags.
  foreach(group zt_pch_test_lib zt_pch_test)
    target_compile_options(${group} PRIVATE -pthread)
  endforeach()
endif()

# Test code (test programs, their support libraries and the fake server) is
# compiled with less optimisation: it is built far more than it runs long.
# Benchmarks keep the product's flags.
set(ZT_TEST_OPTIMIZE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
set(ZT_PCH_WARNINGS)
foreach(w array-bounds stringop-overflow stringop-overread)
  list(APPEND ZT_PCH_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-${w}>)
endforeach()
function(zt_test_code name group)
  target_compile_options(${name} PRIVATE ${ZT_TEST_OPTIMIZE})
  if(ZT_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # In a batch every source is an included file, so GCC takes each source's
    # private types for a header's and warns on every class that uses them.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(TARGET zt_pch_test)
    target_precompile_headers(${name} REUSE_FROM ${group})
    target_compile_options(${name} PRIVATE ${ZT_PCH_WARNINGS})
  endif()
endfunction()
if(TARGET zt_pch_test)
  target_compile_options(zt_pch_test_lib PRIVATE ${ZT_TEST_OPTIMIZE} ${ZT_PCH_WARNINGS})
  target_compile_options(zt_pch_test PRIVATE ${ZT_TEST_OPTIMIZE} ${ZT_PCH_WARNINGS})
endif()

# zt_library(<name> SOURCES ... LIBS ...): one static library per folder.
function(zt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC zt_options ${A_LIBS})
endfunction()

# zt_test(<name> LABEL unit|net|gui SOURCES ... LIBS ... [COST n]): one gtest
# binary, discovered when ctest runs so that a GUI binary never runs at build
# time. COST: ctest starts costlier tests first, so a long test does not run
# alone at the end of a fresh clone's run (which has no timings yet).
function(zt_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Every test binary says where it hangs before its time-out ends it.
  add_executable(${name} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/stall_report.cpp")
  target_link_libraries(${name} PRIVATE zt_options ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    ZT_TEST_TIMEOUT_S=${A_TIMEOUT})
  zt_test_code(${name} zt_pch_test)
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  if(A_LABEL STREQUAL "gui")
    # Each window test gets a display and window manager of its own, so that
    # tests running side by side never click or focus each other's windows.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/lib/own-display")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} COST ${A_COST})
endfunction()
