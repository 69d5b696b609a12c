# Helpers shared by every folder's CMakeLists.

# Warnings are errors in our own code.
# g++ 12 reports array-bounds/restrict/stringop-overflow inside libstdc++'s std::string at -O2
# where there is no fault (GCC bugs 105329, 105651); those stay warnings, not errors.
# In a unity build every .cpp file is an included file, where GCC warns of a class holding a type
# from an anonymous namespace (-Wsubobject-linkage); that is only a fault in a header.
function(talvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                         -Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow
                         $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
endfunction()

# Precompiled headers for the tests: GoogleTest and GoogleMock dominate a test file's compile
# time, and CI builds from a clean tree. (Library files are cheaper without one: measured.) One
# header, built once by talvex_test_pch and reused by every test executable: it holds system
# headers only, so the executables' own definitions do not invalidate it.
set(TALVEX_TEST_PCH <string> <string_view> <vector> <map> <optional> <memory> <functional>
    <chrono> <expected> <gtest/gtest.h> <gmock/gmock.h>)
function(talvex_test_pch_target)
  if(TARGET talvex_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled test header's own translation unit.\n")
  add_library(talvex_test_pch OBJECT ${src})
  target_link_libraries(talvex_test_pch PRIVATE GTest::gmock GTest::gtest)
  # Some packages' flags bring -pthread, which defines _REENTRANT: every user of the header is
  # compiled with it so that the header stays valid for all of them.
  target_compile_options(talvex_test_pch PUBLIC -pthread)
  target_precompile_headers(talvex_test_pch PRIVATE ${TALVEX_TEST_PCH})
  set_target_properties(talvex_test_pch PROPERTIES UNITY_BUILD OFF)
  talvex_warnings(talvex_test_pch)
endfunction()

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

# talvex_test(name SOURCES ... DEPS ... [GROUPS entry filter ...]): one GoogleTest executable, run
# by CTest as the entry `name`. GROUPS splits it into further CTest entries, each running the
# suites of its GoogleTest filter ("SuiteA.*:SuiteB.*"); the entry `name` runs every suite no group
# names, so a new suite is always run.
include(GoogleTest)
function(talvex_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;GROUPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  talvex_test_pch_target()
  target_precompile_headers(${name} REUSE_FROM talvex_test_pch)
  target_compile_options(${name} PRIVATE -pthread)
  # Test folders live in the build tree: /tmp may be a RAM disk, which data directories refuse.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp)
  target_compile_definitions(${name} PRIVATE TALVEX_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
  talvex_warnings(${name})
  # CTest entries per executable or group, not per case: under the sanitizers a process start
  # costs about half a second, which case-by-case registration paid for every one of some 500
  # cases. Run single cases with the executable's --gtest_filter.
  set(excluded "")
  set(groups ${ARG_GROUPS})
  while(groups)
    list(POP_FRONT groups entry filter)
    add_test(NAME ${entry} COMMAND ${name} --gtest_filter=${filter})
    set_tests_properties(${entry} PROPERTIES TIMEOUT 600)
    string(APPEND excluded ":${filter}")
  endwhile()
  if(excluded)
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${excluded})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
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
