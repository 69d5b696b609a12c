# Helpers shared by every folder's CMakeLists.

# Warnings are errors in our own code.
# g++ 12 reports array-bounds/restrict/stringop-overflow inside libstdc++'s std::string at -O2
# where there is no fault (GCC bugs 105329, 105651); those stay warnings, not errors.
function(talvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                         -Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow)
endfunction()

# Precompiled headers for the tests: GoogleTest and GoogleMock dominate a test file's compile
# time, and CI builds from a clean tree. (Library files are cheaper without one: measured.)
set(TALVEX_TEST_PCH <string> <string_view> <vector> <map> <optional> <memory> <functional>
    <chrono> <expected> <gtest/gtest.h> <gmock/gmock.h>)

# talvex_library(name DEPS ... PRIVATE_DEPS ...): the library target talvex_<name>, built from
# every .cpp file of the calling folder (a new file needs no edit here).
function(talvex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(talvex_${name} STATIC ${sources})
  target_include_directories(talvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(talvex_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  talvex_warnings(talvex_${name})
endfunction()

# talvex_test(name SOURCES ... DEPS ...): one GoogleTest executable, its cases registered with CTest.
include(GoogleTest)
function(talvex_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_precompile_headers(${name} PRIVATE ${TALVEX_TEST_PCH})
  # Test folders live in the build tree: /tmp may be a RAM disk, which data directories refuse.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp)
  target_compile_definitions(${name} PRIVATE TALVEX_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
  talvex_warnings(${name})
  # One CTest entry per executable: under the sanitizers a process start costs about half a
  # second, which case-by-case registration paid for every one of some 500 cases. Run single
  # cases with the executable's --gtest_filter.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# talvex_embed(target NAME symbol FILES ...): builds the files into target as the table `symbol`
# (cmake/Embed.cmake), so the executable reads no data files at run time.
function(talvex_embed target)
  cmake_parse_arguments(ARG "" "NAME" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME}.S)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${ARG_NAME} "-DFILES=${ARG_FILES}"
            -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${ARG_FILES} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
