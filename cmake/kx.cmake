# Helpers shared by every package directory.
# The sandbox harness as a command (tests/sandbox/run.sh's program, built in this tree by
# tests/sandbox): the build tree is bound into it, as it may lie outside the source tree.
set(HZN_SANDBOX ${CMAKE_BINARY_DIR}/tests/sandbox/hzn_sandbox --bind ${CMAKE_BINARY_DIR})

# The fuzz tree's libraries share simdjson.h precompiled: every file that includes the JSON layer
# parsed it anew, about 6 s a file with clang, a third of the tree's compile time. Clang takes a
# precompiled header only in a file compiled with the same options and macros, and refuses the file
# otherwise, so every library takes what decides those (re2's flags bring -pthread to part of the
# tree, simdjson's its SIMDJSON_THREADS_ENABLED). The fuzz targets themselves are compiled with
# other options and keep none. (With g++ in the sanitizer tree the same header saved only about a
# twentieth, as its files spend their time in the optimiser and the instrumentation.)
if(HZN_FUZZ)
  set(kx_pch_source ${CMAKE_BINARY_DIR}/kx_pch.cc)
  if(NOT EXISTS ${kx_pch_source})
    file(WRITE ${kx_pch_source} "// Only carries the precompiled header.\n")
  endif()
  add_library(kx_pch_options INTERFACE)
  target_compile_options(kx_pch_options INTERFACE -pthread)
  target_link_libraries(kx_pch_options INTERFACE simdjson::simdjson)
  add_library(kx_lib_pch OBJECT EXCLUDE_FROM_ALL ${kx_pch_source})
  target_link_libraries(kx_lib_pch PRIVATE kx_pch_options)
  target_precompile_headers(kx_lib_pch PRIVATE <simdjson.h>)
endif()

# The tests' own code is compiled without optimisation in the sanitizer tree: the optimiser took
# about a third of each test file's compile time, while the code under test keeps -O1.
add_library(kx_test_options INTERFACE)
if(HZN_SANITIZE)
  target_compile_options(kx_test_options INTERFACE -O0)
endif()

# The test files of a g++ tree share GoogleTest, GoogleMock and the standard headers they use most,
# precompiled once: that saves about a seventh of each test file's compile. g++ takes the
# precompiled header only in a file compiled with the same options (the tests' -O0, GoogleTest's
# macros) and says so otherwise (-Winvalid-pch, an error under HZN_WERROR), so the carrier links what
# every test links; -pthread, which half the tests had from their libraries (it defines _REENTRANT),
# is given to all of them and to the carrier. Clang refuses any macro given differently on the command
# line, and the test files differ in their libraries' macros, so a clang tree parses them anew.
if(HZN_TESTS AND NOT HZN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(kx_test_pch_source ${CMAKE_BINARY_DIR}/kx_test_pch.cc)
  if(NOT EXISTS ${kx_test_pch_source})
    file(WRITE ${kx_test_pch_source} "// Only carries the tests' precompiled header.\n")
  endif()
  target_compile_options(kx_test_options INTERFACE -pthread)
  add_library(kx_test_pch OBJECT EXCLUDE_FROM_ALL ${kx_test_pch_source})
  target_link_libraries(kx_test_pch PRIVATE kx_test_options GTest::gmock GTest::gtest)
  target_precompile_headers(kx_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <thread> <vector>)
endif()

# kx_package(<target> SOURCES ... [DEPS ...])
# One static library per package directory; includes are rooted at the source tree.
# The fuzz tree builds only what its targets link: a library no fuzz target needs is left out.
function(kx_package target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(HZN_FUZZ)
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${P_SOURCES})
  else()
    add_library(${target} STATIC ${P_SOURCES})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  if(HZN_FUZZ)
    target_link_libraries(${target} PRIVATE kx_pch_options)
    target_precompile_headers(${target} REUSE_FROM kx_lib_pch)
  endif()
endfunction()

# kx_test(<target> SOURCES ... [DEPS ...] [SANDBOX] [COST <seconds>])
# A GoogleTest binary beside its code. SANDBOX runs every case inside the sandbox harness
# (private network, mount and pid namespaces; tmpfs /var/hzn, /var/ossec; overlay /etc).
# COST, about the seconds its longest cases take, makes CTest start them before cheaper ones when
# it has no timing history yet (a fresh clone), so that a long case listed late is not a tail.
function(kx_test target)
  cmake_parse_arguments(T "SANDBOX" "COST" "SOURCES;DEPS" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT HZN_TESTS OR HZN_FUZZ)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${T_DEPS} kx_test_options GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE HZN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               HZN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TARGET kx_test_pch)
    target_precompile_headers(${target} REUSE_FROM kx_test_pch)
  endif()
  if(T_SANDBOX)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${HZN_SANDBOX})
    # The cases are listed through the harness right after the link.
    add_dependencies(${target} hzn_sandbox)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS sandbox COST ${T_COST})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES COST ${T_COST})
  endif()
endfunction()

# kx_bench(<target> SOURCES ... DEPS ... [PROGRAMS ...]): a benchmark, run by hand (in the sandbox
# where its header says so), never as a test. PROGRAMS are the built programs it runs. Left out of the
# sanitizer tree, whose timings would mean nothing.
function(kx_bench target)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  if(NOT HZN_TESTS OR HZN_FUZZ OR HZN_SANITIZE)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${B_DEPS})
  if(B_PROGRAMS)
    add_dependencies(${target} ${B_PROGRAMS})
  endif()
endfunction()

# kx_program(<name> SOURCES ... DEPS ...): one executable per program, written to <build>/bin/<name>.
function(kx_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(HZN_FUZZ)
    return()
  endif()
  add_executable(prog_${name} ${P_SOURCES})
  set_target_properties(prog_${name} PROPERTIES OUTPUT_NAME ${name}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_include_directories(prog_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(prog_${name} PRIVATE ${P_DEPS})
endfunction()

# kx_fuzz(<target> SOURCES ... DEPS ... CORPUS <dir>): a libFuzzer target. It is built only in the
# clang fuzz tree (HZN_FUZZ); the test tree, given that tree as HZN_FUZZ_DIR, runs it for
# HZN_FUZZ_SECONDS from the seed corpus kept in the repository.
set(HZN_FUZZ_DIR "" CACHE PATH "Build tree of the fuzz targets, run as tests when set")
set(HZN_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs as a test")
function(kx_fuzz target)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(HZN_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ${F_DEPS})
  elseif(HZN_TESTS AND HZN_FUZZ_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    add_test(NAME fuzz.${target}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz_run.sh ${HZN_FUZZ_DIR}/${rel}/${target}
                     ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS} ${HZN_FUZZ_SECONDS})
    set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
