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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    # One value per property: the discovery script drops everything after a ";" in a property value.
    PROPERTIES ENVIRONMENT "BL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ENVIRONMENT_MODIFICATION "BL_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# bl_bench(name SOURCES ... LIBS ...): a Google Benchmark executable under bench/, never run by ctest.
function(bl_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR BL_FUZZ)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
