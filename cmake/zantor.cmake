# zantor_package(
#   [SOURCES a.cpp ...]       library sources (none: a header-only package)
#   [DEPS pkg ...]            packages (by path below src/, e.g. runtime,
#                             platform/net) or CMake targets it uses
#   [TESTS a_test.cpp ...]    GoogleTest sources (linked into their layer's
#                             test binary, see ZANTOR_LAYER_TESTS)
#   [TEST_DEPS target ...]    extra targets only the tests link
#   [TEST_LABELS label ...]   ctest labels for the package's tests
#   [TSAN])                   the package's tests also run in the TSan build
#
# The package's target is zantor_<path with / and - as _>, e.g.
# zantor_platform_net, with an alias zantor::platform_net.
function(zantor_package_target out path)
  string(REPLACE "/" "_" name "${path}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} "zantor_${name}" PARENT_SCOPE)
endfunction()

function(zantor_resolve_deps out)
  set(result)
  foreach(dep IN LISTS ARGN)
    if(dep STREQUAL "/")
      message(FATAL_ERROR "a package path was split at '/' in ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt (was it run through clang-format?)")
    endif()
    if(TARGET ${dep} OR dep MATCHES "::")
      list(APPEND result ${dep})
    else()
      zantor_package_target(t ${dep})
      list(APPEND result ${t})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(zantor_package)
  cmake_parse_arguments(P "TSAN" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  zantor_package_target(target ${path})
  zantor_resolve_deps(deps ${P_DEPS})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    zantor_use_lib_pch(${target})
    zantor_unity(${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${deps} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${deps} Threads::Threads)
  endif()
  string(REPLACE "zantor_" "zantor::" alias ${target})
  add_library(${alias} ALIAS ${target})
  # The TSan build builds only what the packages with TSan tests pull in.
  if(ZANTOR_SANITIZE STREQUAL "thread" AND P_SOURCES)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()

  # In the TSan build only the packages that ask for it build their tests.
  if(ZANTOR_TESTS AND P_TESTS AND (NOT ZANTOR_SANITIZE STREQUAL "thread" OR P_TSAN))
    zantor_resolve_deps(test_deps ${P_TEST_DEPS})
    set(labels unit ${P_TEST_LABELS})
    if(NOT ZANTOR_LAYER_TESTS)
      add_executable(${target}_test ${P_TESTS})
      target_link_libraries(${target}_test PRIVATE ${target} ${test_deps} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_test PRIVATE ${ZANTOR_UNIT_TEST_DEFINITIONS})
      zantor_use_test_pch(${target}_test)
      zantor_unity(${target}_test)
      add_test(NAME ${path} COMMAND ${target}_test)
      set_tests_properties(${path} PROPERTIES LABELS "${labels}" TIMEOUT 300)
      return()
    endif()
    # The package's tests compile as before, with its own settings and
    # batches, into ${target}_test (an object library), and link into its
    # layer's test binary, which ctest runs once for this package (see
    # tests/unit/main.cpp).
    # (With unity batches, the files that can join them compile in the
    # layer's batches instead, see zantor_layer_batches.)
    add_library(${target}_test OBJECT ${P_TESTS})
    target_link_libraries(${target}_test PUBLIC ${target} ${test_deps} GTest::gtest GTest::gmock)
    target_compile_definitions(${target}_test PRIVATE ${ZANTOR_UNIT_TEST_DEFINITIONS})
    zantor_use_test_pch(${target}_test)
    zantor_layer_binary(binary ${path})
    zantor_unity(${target}_test ${binary})
    target_link_libraries(${binary} PRIVATE ${target}_test)
    # The package's tests are those its files define, and the instances of
    # shared suites (the contract suite, whose cases are compiled in
    # another package) that it enrols, claimed by name.
    set(files)
    set(also)
    foreach(test_source IN LISTS P_TESTS)
      get_filename_component(abs ${test_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
      list(APPEND files ${rel})
      file(STRINGS ${abs} lines REGEX "^[ \t]*ZANTOR_[A-Z_]*CONTRACT\\(")
      foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*ZANTOR_[A-Z_]*CONTRACT\\([ \t]*([A-Za-z0-9_]+)")
          list(APPEND also "${CMAKE_MATCH_1}/*")
        endif()
      endforeach()
    endforeach()
    list(JOIN files ":" files)
    list(JOIN also ":" also)
    set(args --zantor_package=${path} --zantor_files=${files})
    if(also)
      list(APPEND args --zantor_also=${also})
    endif()
    add_test(NAME ${path} COMMAND $<TARGET_FILE:${binary}> ${args})
    set_tests_properties(${path} PROPERTIES LABELS "${labels}" TIMEOUT 300)
    set_property(GLOBAL APPEND PROPERTY ZANTOR_CLAIMS_${binary} "${path}\t${files}\t${also}")
  endif()
endfunction()

# One unit-test binary per layer (the layers of scripts/check-layers;
# protocol and tunnel share transport's, ntp log's): the sanitized links of a
# binary per package were a large part of the test build's time on a small
# machine. The binaries are build/*/unit/zantor_<layer>_tests; run one
# package's tests with ctest -R '^platform/net$' (see the command ctest -N -V
# shows), or the binary with a --gtest_filter. So: a full test name
# (Suite.Case, and a contract enrolment's name) must be unique within a
# layer; ctest's <layer>/tests-in-packages fails otherwise, and when a test
# belongs to no package. New packages join their layer's binary by
# themselves. -DZANTOR_LAYER_TESTS=OFF builds one binary per package.
option(ZANTOR_LAYER_TESTS "Link the unit tests of each layer into one binary" ON)
set(ZANTOR_TEST_LAYER_protocol transport)
set(ZANTOR_TEST_LAYER_tunnel transport)
set(ZANTOR_TEST_LAYER_ntp log)
# Defined for every unit test file (the layer's batches share one set): where
# the oracles of tests/oracles are installed.
set(ZANTOR_UNIT_TEST_DEFINITIONS ZANTOR_ORACLE_DIR="${CMAKE_SOURCE_DIR}/tests/oracles")

# zantor_layer_binary(out path): the test binary of the package at path,
# made on first use.
function(zantor_layer_binary out path)
  string(REGEX REPLACE "/.*" "" layer "${path}")
  if(DEFINED ZANTOR_TEST_LAYER_${layer})
    set(layer ${ZANTOR_TEST_LAYER_${layer}})
  endif()
  set(binary zantor_${layer}_tests)
  set(${out} ${binary} PARENT_SCOPE)
  if(TARGET ${binary})
    return()
  endif()
  if(NOT TARGET zantor_test_main)
    add_library(zantor_test_main OBJECT ${CMAKE_SOURCE_DIR}/tests/unit/main.cpp)
    target_link_libraries(zantor_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${binary} $<TARGET_OBJECTS:zantor_test_main>)
  set_property(GLOBAL APPEND PROPERTY ZANTOR_LAYER_BINARIES ${binary})
  set_target_properties(${binary} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit)
  target_link_libraries(${binary} PRIVATE GTest::gtest GTest::gmock)
  # Once every package is known: a check that each test of the binary
  # belongs to exactly one package and has a name of its own.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL zantor_layer_check [[${binary}]] [[${layer}]])")
endfunction()

function(zantor_layer_check binary layer)
  get_property(claims GLOBAL PROPERTY ZANTOR_CLAIMS_${binary})
  list(JOIN claims "\n" content)
  set(table ${CMAKE_BINARY_DIR}/unit/${binary}.packages)
  file(CONFIGURE OUTPUT ${table} CONTENT "${content}\n")
  add_test(NAME ${layer}/tests-in-packages COMMAND $<TARGET_FILE:${binary}> --zantor_unassigned=${table})
  set_tests_properties(${layer}/tests-in-packages PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# Unity builds. The sources of each package library and of each package's
# tests are compiled in batches of up to ZANTOR_UNITY_BATCH files, each
# batch one translation unit that includes them: headers are parsed and
# inline code is instrumented once per batch instead of once per file. So:
# names at file scope (anonymous namespaces, static functions, using
# declarations, macros) must be unique within a package, and a .cpp must not
# rely on what another .cpp of the package defines or includes before it.
# Where a file cannot follow this, keep it out of the batches with
#   set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# after zantor_package() in its CMakeLists.txt; a file with compile options,
# definitions or SKIP_PRECOMPILE_HEADERS of its own stays out by itself.
# -DZANTOR_UNITY=OFF compiles file by file (the build to check a file's
# includes in). The batch files include the sources by their path below
# src/, never by an absolute path, so a clone's build at another path makes
# the same compiler inputs and shares the compiler cache.
option(ZANTOR_UNITY "Compile each package's sources in batches (unity build)" ON)
set(ZANTOR_UNITY_BATCH 8 CACHE STRING "Most source files in one unity batch")
find_program(ZANTOR_PYTHON3 python3)

function(zantor_unity target)
  if(ZANTOR_UNITY)
    # Deferred to the end of the directory, so that source properties set
    # after zantor_package() are seen.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zantor_unity_batches [[${target}]] [[${ARGN}]])")
  endif()
endfunction()

# zantor_unity_batches(target [layer binary]): with a layer test binary, the
# target's batchable files join the batches of that binary's whole layer
# (zantor_layer_batches), made once every package is known: most packages
# have one to three test files, and a batch per package parsed the same
# headers and instrumented the same inline code again for each of them.
function(zantor_unity_batches target binary)
  get_target_property(sources ${target} SOURCES)
  set(batchable)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${abs})
    if(NOT src MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\./")
      continue()
    endif()
    set(own_settings FALSE)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION SKIP_PRECOMPILE_HEADERS COMPILE_OPTIONS COMPILE_DEFINITIONS
                 COMPILE_FLAGS INCLUDE_DIRECTORIES HEADER_FILE_ONLY GENERATED)
      get_source_file_property(value ${src} ${prop})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    if(NOT own_settings)
      list(APPEND batchable ${abs})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(binary AND count GREATER 0)
    set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
    set_property(GLOBAL APPEND PROPERTY ZANTOR_LAYER_SOURCES_${binary} ${batchable})
    set_property(GLOBAL APPEND PROPERTY ZANTOR_LAYER_TARGETS_${binary} ${target})
    return()
  endif()
  if(count LESS 2)
    return()
  endif()
  set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
  zantor_write_batches(batches ${CMAKE_CURRENT_BINARY_DIR}/unity/${target} ${batchable})
  target_sources(${target} PRIVATE ${batches})
  # Before the target compiles, scripts/check-unity names every file-scope
  # name two of its files declare (zantor_unity_check below).
  set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_BATCHES ${batches})
  set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_SOURCES ${batchable})
  set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_TARGETS ${target})
endfunction()

# One step checks the batches of every target, once all are known, before
# any batched target compiles: a clash that today's batch boundaries still
# hide breaks the build once a file is added, in someone else's change, with
# a compiler error far from its cause. (A step per target cost a Python
# start each, a tenth of a cold build on two cores.)
if(ZANTOR_UNITY)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zantor_layer_batches)
endif()
if(ZANTOR_UNITY AND ZANTOR_PYTHON3)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zantor_unity_check)
endif()

# The unit tests of a layer compile in batches that mix its packages, into
# <binary>_batches: so a test file's names at file scope must be unique
# within its layer's tests, as its package's library files' are within the
# package (scripts/check-unity checks both). The packages' own test targets
# keep the files that cannot join and give the batches their dependencies.
function(zantor_layer_batches)
  get_property(binaries GLOBAL PROPERTY ZANTOR_LAYER_BINARIES)
  foreach(binary IN LISTS binaries)
    get_property(sources GLOBAL PROPERTY ZANTOR_LAYER_SOURCES_${binary})
    get_property(targets GLOBAL PROPERTY ZANTOR_LAYER_TARGETS_${binary})
    if(NOT sources)
      continue()
    endif()
    zantor_write_batches(batches ${CMAKE_BINARY_DIR}/unit/unity/${binary} ${sources})
    add_library(${binary}_batches OBJECT ${batches})
    target_link_libraries(${binary}_batches PRIVATE ${targets})
    target_compile_definitions(${binary}_batches PRIVATE ${ZANTOR_UNIT_TEST_DEFINITIONS})
    zantor_use_test_pch(${binary}_batches)
    target_link_libraries(${binary} PRIVATE ${binary}_batches)
    set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_BATCHES ${batches})
    set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_TARGETS ${binary}_batches)
  endforeach()
endfunction()

function(zantor_unity_check)
  get_property(batches GLOBAL PROPERTY ZANTOR_UNITY_BATCHES)
  get_property(sources GLOBAL PROPERTY ZANTOR_UNITY_SOURCES)
  get_property(targets GLOBAL PROPERTY ZANTOR_UNITY_TARGETS)
  if(NOT batches)
    return()
  endif()
  set(stamp ${CMAKE_BINARY_DIR}/unity-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${ZANTOR_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-unity --batches ${batches}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${batches} ${CMAKE_SOURCE_DIR}/scripts/check-unity
    COMMENT "Checking the unity batches for clashing file-scope names"
    VERBATIM)
  add_custom_target(zantor_unity_check DEPENDS ${stamp})
  foreach(target IN LISTS targets)
    add_dependencies(${target} zantor_unity_check)
  endforeach()
endfunction()

# zantor_write_batches(out prefix sources...): writes prefix_<n>.cpp, batches
# of about equal size, none over ZANTOR_UNITY_BATCH files, each including
# its sources (absolute paths below src/) by their path below src/.
function(zantor_write_batches out prefix)
  set(sources ${ARGN})
  list(LENGTH sources count)
  math(EXPR nbatches "(${count} + ${ZANTOR_UNITY_BATCH} - 1) / ${ZANTOR_UNITY_BATCH}")
  set(batches)
  set(content "")
  set(index 0)
  set(done 0)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR done "${done} + 1")
    math(EXPR boundary "(${index} + 1) * ${count} / ${nbatches}")
    if(done EQUAL boundary)
      set(batch ${prefix}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(content "")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# A precompiled header must reach ccache with -fpch-preprocess and the pch
# sloppiness, or every file compiled with it is uncacheable.
function(zantor_ccache_pch target)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# The standard headers nearly every file includes; parsing them costs about
# a second per file in the test build.
set(ZANTOR_PCH_STD <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
    <unordered_map> <utility> <vector>)

# zantor_shared_pch(target pch headers...): target uses the precompiled
# header of pch, made once from headers. -Winvalid-pch says so when a
# target cannot use it.
function(zantor_shared_pch target pch)
  if(NOT TARGET ${pch})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${pch}.cpp CONTENT "")
    add_library(${pch} OBJECT ${CMAKE_BINARY_DIR}/${pch}.cpp)
    target_precompile_headers(${pch} PRIVATE ${ARGN})
    zantor_ccache_pch(${pch})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  target_compile_options(${target} PRIVATE -Winvalid-pch)
  zantor_ccache_pch(${target})
endfunction()

# Package libraries share one of the standard headers.
function(zantor_use_lib_pch target)
  zantor_shared_pch(${target} zantor_lib_pch ${ZANTOR_PCH_STD})
endfunction()

# zantor_use_test_pch(target): test binaries share one that adds GoogleTest
# and GoogleMock, whose parsing costs more than most test files themselves.
function(zantor_use_test_pch target)
  if(NOT TARGET zantor_test_pch)
    zantor_shared_pch(${target} zantor_test_pch ${ZANTOR_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)
    target_link_libraries(zantor_test_pch PRIVATE GTest::gtest GTest::gmock)
  else()
    zantor_shared_pch(${target} zantor_test_pch)
  endif()
endfunction()

# zantor_use_interop_pch(target): the interop tests that drive the engine
# (they link zantor_adapter and the peer helpers) share one that adds the
# engine and peer headers nearly all of them include: parsing those was a
# fifth of each such test's compile, about 4 s of CPU in the ASan build.
function(zantor_use_interop_pch target)
  if(NOT TARGET zantor_interop_pch)
    zantor_shared_pch(${target} zantor_interop_pch ${ZANTOR_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>
      <filesystem> <fstream> <regex> <sstream>
      [["adapter/outbound/base.h"]] [["adapter/parser.h"]] [["log/log.h"]] [["platform/json/reader.h"]]
      [["platform/net/nettest/contract.h"]] [["platform/net/tcp.h"]] [["platform/net/udp.h"]]
      [["runtime/context.h"]] [["interop.h"]] [["peers.h"]] [["proxy_peers.h"]])
    target_link_libraries(zantor_interop_pch PRIVATE zantor_adapter zantor_test_peers zantor_platform_net_nettest
                                                     GTest::gtest GTest::gmock)
  else()
    zantor_shared_pch(${target} zantor_interop_pch)
  endif()
endfunction()

# zantor_benchmark(name SOURCES ... DEPS ...): a Google Benchmark binary.
function(zantor_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  zantor_resolve_deps(deps ${B_DEPS})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${deps} benchmark::benchmark benchmark::benchmark_main)
  # The harness pieces the benchmarks share (bench/common).
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/common)
endfunction()

# zantor_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target. Its folder may
# hold seeds/ (a starting corpus), regressions/ (inputs that once crashed or
# timed out, kept so the fault stays fixed) and a file "timeout" with the
# seconds one input may take (default 10). With ZANTOR_FUZZ the target
# fuzz_<name> links libFuzzer (clang, scripts/fuzz). In the test build its
# code joins one replay binary, build/*/fuzz/zantor_fuzz_replay (a link per
# target cost more than most targets' compile), and a ctest fuzz/<name>
# (label fuzz) replays its seeds and regressions under the test build's
# sanitizers: zantor_fuzz_replay --target=<name> [-timeout=s] path...
function(zantor_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  zantor_resolve_deps(deps ${F_DEPS})
  if(ZANTOR_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${deps})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  # With unity batches the target's files join the replay binary's batches,
  # but for a file with a using-directive at file scope, which would reach
  # into the files after it in its batch: it compiles on its own.
  set(alone)
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(directives TRUE)
    if(ZANTOR_UNITY AND abs MATCHES "\\.cpp$")
      file(STRINGS ${abs} directives REGEX "^using namespace ")
    endif()
    if(directives)
      list(APPEND alone ${abs})
    else()
      set_property(GLOBAL APPEND PROPERTY ZANTOR_FUZZ_BATCHED ${abs})
      set_property(GLOBAL APPEND PROPERTY ZANTOR_FUZZ_BATCHED_NAMES ${name})
    endif()
  endforeach()
  # fuzz_<name> compiles the files on their own, with the target's entry
  # points renamed (the replay binary finds them by the target's name), and
  # gives the batches the target's dependencies.
  if(alone)
    add_library(fuzz_${name} OBJECT ${alone})
    target_link_libraries(fuzz_${name} PUBLIC ${deps})
    target_compile_definitions(fuzz_${name} PRIVATE LLVMFuzzerTestOneInput=zantor_fuzz_${name}
                                                    LLVMFuzzerInitialize=zantor_fuzz_init_${name})
    zantor_use_lib_pch(fuzz_${name})
  else()
    add_library(fuzz_${name} INTERFACE)
    target_link_libraries(fuzz_${name} INTERFACE ${deps})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZANTOR_FUZZ_TARGETS ${name})
  set(timeout 10)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/timeout)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/timeout timeout LIMIT_COUNT 1)
  endif()
  add_test(NAME fuzz/${name}
           COMMAND $<TARGET_FILE:zantor_fuzz_replay> --target=${name} -timeout=${timeout}
                   ${CMAKE_CURRENT_SOURCE_DIR}/seeds ${CMAKE_CURRENT_SOURCE_DIR}/regressions)
  set_tests_properties(fuzz/${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# zantor_fuzz_replay(): the test build's replay binary, once every target is
# known: the standalone driver, a table of the targets' entry points, and
# the targets' code (in unity batches where it can join them; each file's
# entry points are renamed around its #include).
function(zantor_fuzz_replay)
  get_property(names GLOBAL PROPERTY ZANTOR_FUZZ_TARGETS)
  set(decls "")
  set(rows "")
  foreach(name IN LISTS names)
    string(APPEND decls "int zantor_fuzz_${name}(const uint8_t*, size_t);\n"
                        "__attribute__((weak)) int zantor_fuzz_init_${name}(int*, char***);\n")
    string(APPEND rows "    {\"${name}\", zantor_fuzz_${name}, zantor_fuzz_init_${name}},\n")
  endforeach()
  set(table ${CMAKE_CURRENT_BINARY_DIR}/fuzz_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// The fuzz targets of this build (cmake/zantor.cmake, zantor_fuzz_replay).
#include \"standalone/targets.h\"

extern \"C\" {
${decls}}

const ZantorFuzzTarget kZantorFuzzTargets[] = {
${rows}    {nullptr, nullptr, nullptr},
};
")
  add_executable(zantor_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/standalone/driver.cpp ${table})
  target_include_directories(zantor_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  foreach(name IN LISTS names)
    target_link_libraries(zantor_fuzz_replay PRIVATE fuzz_${name})
  endforeach()

  get_property(sources GLOBAL PROPERTY ZANTOR_FUZZ_BATCHED)
  get_property(owners GLOBAL PROPERTY ZANTOR_FUZZ_BATCHED_NAMES)
  list(LENGTH sources count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR nbatches "(${count} + ${ZANTOR_UNITY_BATCH} - 1) / ${ZANTOR_UNITY_BATCH}")
  set(batches)
  set(content "")
  set(index 0)
  math(EXPR last "${count} - 1")
  foreach(k RANGE ${last})
    list(GET sources ${k} src)
    list(GET owners ${k} name)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
    string(APPEND content "#define LLVMFuzzerTestOneInput zantor_fuzz_${name}\n"
                          "#define LLVMFuzzerInitialize zantor_fuzz_init_${name}\n"
                          "#include \"${rel}\"\n"
                          "#undef LLVMFuzzerTestOneInput\n"
                          "#undef LLVMFuzzerInitialize\n")
    math(EXPR done "${k} + 1")
    math(EXPR boundary "(${index} + 1) * ${count} / ${nbatches}")
    if(done EQUAL boundary)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/zantor_fuzz_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(content "")
    endif()
  endforeach()
  add_library(zantor_fuzz_batches OBJECT ${batches})
  list(TRANSFORM names PREPEND fuzz_)
  target_link_libraries(zantor_fuzz_batches PRIVATE ${names})
  zantor_use_lib_pch(zantor_fuzz_batches)
  target_link_libraries(zantor_fuzz_replay PRIVATE zantor_fuzz_batches)
  set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_BATCHES ${batches})
  set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY ZANTOR_UNITY_TARGETS zantor_fuzz_batches)
endfunction()
