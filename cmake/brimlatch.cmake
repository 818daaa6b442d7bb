# Shared dependencies and the helpers every component's CMakeLists uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
include(GoogleTest)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gobject-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Loopback test servers (TCP, Unix sockets and TLS); the Debian build is a shared library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# bl_library(name SOURCES ... LIBS ...): a static library with its public include/ folder.
function(bl_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${arg_LIBS})
endfunction()

# A test's own code is compiled for a short build: what it measures and tests, the libraries, keeps the
# build's optimization. Most of a test file's compile time goes to parsing the same headers (the test framework,
# the JSON library, fmt, spdlog, the standard library) and to optimizing code that runs once; the headers are
# parsed once per program, and -Og keeps the debugger's view of the test while it skips the costly passes.
function(bl_quick_to_build name)
  target_precompile_headers(${name} PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector>)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    # -Og's thinner analysis takes a table's optional members for read before they are set.
    target_compile_options(${name} PRIVATE -Og -Wno-maybe-uninitialized)
  endif()
endfunction()

# bl_test(name SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
# Tests run with BL_SOURCE_DIR (the source folder) and BL_BINARY_DIR (the build folder) in their environment.
function(bl_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  # A fuzz build keeps the test targets (other files add sources to them) but neither builds nor runs them.
  if(BL_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  bl_quick_to_build(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    # One value per property: the discovery script drops everything after a ";" in a property value.
    PROPERTIES ENVIRONMENT "BL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ENVIRONMENT_MODIFICATION "BL_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# The benchmarks are built where they are run, by `cmake --build build --target benches`, not with the program and
# its tests.
add_custom_target(benches)

# bl_bench_program(name): an executable of bench/, built with the benches into build/bench.
function(bl_bench_program name)
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benches ${name})
endfunction()

# bl_bench(name SOURCES ... LIBS ...): a Google Benchmark executable under bench/, never run by ctest.
function(bl_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR BL_FUZZ)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
  bl_bench_program(${name})
endfunction()
