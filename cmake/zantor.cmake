# zantor_package(
#   [SOURCES a.cpp ...]       library sources (none: a header-only package)
#   [DEPS pkg ...]            packages (by path below src/, e.g. runtime,
#                             platform/net) or CMake targets it uses
#   [TESTS a_test.cpp ...]    GoogleTest sources, one test binary per package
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
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${test_deps} GTest::gtest GTest::gmock GTest::gtest_main)
    zantor_use_test_pch(${target}_test)
    zantor_unity(${target}_test)
    add_test(NAME ${path} COMMAND ${target}_test)
    set(labels unit ${P_TEST_LABELS})
    set_tests_properties(${path} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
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
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zantor_unity_batches [[${target}]])")
  endif()
endfunction()

function(zantor_unity_batches target)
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
  if(count LESS 2)
    return()
  endif()
  set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
  zantor_write_batches(batches ${CMAKE_CURRENT_BINARY_DIR}/unity/${target} ${batchable})
  target_sources(${target} PRIVATE ${batches})
  # Before the target compiles, scripts/check-unity names every file-scope
  # name two of its files declare: a clash that today's batch boundaries
  # still hide breaks the build once a file is added, in someone else's
  # change, with a compiler error far from its cause.
  if(ZANTOR_PYTHON3)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${ZANTOR_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-unity --batches ${batches}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${batchable} ${batches} ${CMAKE_SOURCE_DIR}/scripts/check-unity
      COMMENT "Checking ${target}'s unity batches for clashing file-scope names"
      VERBATIM)
    add_custom_target(${target}_unity_check DEPENDS ${stamp})
    add_dependencies(${target} ${target}_unity_check)
  endif()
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

# zantor_benchmark(name SOURCES ... DEPS ...): a Google Benchmark binary.
function(zantor_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  zantor_resolve_deps(deps ${B_DEPS})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${deps} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# zantor_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target. Its folder may
# hold seeds/ (a starting corpus), regressions/ (inputs that once crashed or
# timed out, kept so the fault stays fixed) and a file "timeout" with the
# seconds one input may take (default 10). With ZANTOR_FUZZ the target links
# libFuzzer (clang, scripts/fuzz); in the test build it links a small
# standalone driver instead and a ctest (label fuzz) replays seeds and
# regressions under the test build's sanitizers.
function(zantor_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  zantor_resolve_deps(deps ${F_DEPS})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${deps})
  if(ZANTOR_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/standalone/driver.cpp)
    set(timeout 10)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/timeout)
      file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/timeout timeout LIMIT_COUNT 1)
    endif()
    add_test(NAME fuzz/${name}
             COMMAND fuzz_${name} -timeout=${timeout} ${CMAKE_CURRENT_SOURCE_DIR}/seeds
                     ${CMAKE_CURRENT_SOURCE_DIR}/regressions)
    set_tests_properties(fuzz/${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()
