# The Kestrav protocol constants are a build input, not part of the source:
# the labels that key a lane's authentication and the Morph keystreams are
# fixed by the server a build is meant for, so they come from a file given
# at configure time:
#
#   -DZANTOR_KESTRAV_CONSTANTS=/path/to/kestrav-constants.txt
#
# One "name = hex" line per label (blank lines and # comments allowed); every
# name below must be there with exactly its length. A build without the file
# has no constants, and the kestrav type then refuses to be built, so no
# fetch ever runs with labels made up here.
#
# The test and benchmark builds (a sanitizer build, or ZANTOR_BENCH) take the
# random test values of tests/peers/kestravpeer/test-constants.txt instead
# when no file is given (ZANTOR_KESTRAV_TEST_CONSTANTS): they speak only to
# the test server, which reads the same file.
set(ZANTOR_KESTRAV_CONSTANTS "" CACHE FILEPATH "Kestrav protocol constants (name = hex lines)")
set(zantor_kestrav_test_default OFF)
if(NOT ZANTOR_SANITIZE STREQUAL "" OR ZANTOR_BENCH)
  set(zantor_kestrav_test_default ON)
endif()
option(ZANTOR_KESTRAV_TEST_CONSTANTS "Use the Kestrav test constants when ZANTOR_KESTRAV_CONSTANTS is empty"
       ${zantor_kestrav_test_default})
set(ZANTOR_KESTRAV_TEST_CONSTANTS_FILE ${CMAKE_SOURCE_DIR}/tests/peers/kestravpeer/test-constants.txt
    CACHE INTERNAL "The Kestrav test constants (random values shared with the test server)")

# name:C++ identifier:length in bytes.
set(ZANTOR_KESTRAV_LABELS
    "v1-root-label:kV1RootLabel:23"
    "v2-root-label:kV2RootLabel:21"
    "expand-label:kExpandLabel:14"
    "exporter-label:kExporterLabel:21"
    "morph-root-label:kMorphRootLabel:13"
    "morph-c2s-label:kMorphC2SLabel:7"
    "morph-s2c-label:kMorphS2CLabel:7"
    "morph-udp-c2s-label:kMorphUdpC2SLabel:7"
    "morph-udp-s2c-label:kMorphUdpS2CLabel:7"
    "morph-udp-label:kMorphUdpLabel:3"
    "v3-root-label:kV3RootLabel:21"
    "v3-expand-label:kV3ExpandLabel:21"
    "v3-exporter-label:kV3ExporterLabel:25"
    "v3-morph-label:kV3MorphLabel:17")

# Writes OUT, a C++ fragment of constexpr byte arrays read from FILE (empty:
# a fragment that says there are none). Configuration fails on a malformed
# file, so a build never carries a label of the wrong length.
function(zantor_kestrav_constants file out)
  set(body "// Generated at configure time by cmake/kestrav.cmake. Do not edit.\n")
  if(file STREQUAL "")
    string(APPEND body "inline constexpr bool kHaveConstants = false;\ninline constexpr bool kTestValues = false;\n")
    foreach(item IN LISTS ZANTOR_KESTRAV_LABELS)
    string(REPLACE ":" ";" entry "${item}")
      list(GET entry 1 ident)
      list(GET entry 2 len)
      string(APPEND body "inline constexpr uint8_t ${ident}[${len}] = {};\n")
    endforeach()
    file(CONFIGURE OUTPUT ${out} CONTENT "${body}")
    return()
  endif()
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Kestrav constants file ${file} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(test FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z0-9-]+)[ \t]*=[ \t]*([0-9A-Fa-f]*|yes)$")
      message(FATAL_ERROR "Kestrav constants file ${file}: malformed line '${line}'")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(name STREQUAL "test-values")
      set(test TRUE)
      continue()
    endif()
    if(DEFINED kv_${name})
      message(FATAL_ERROR "Kestrav constants file ${file}: ${name} given twice")
    endif()
    set(kv_${name} ${value})
  endforeach()
  if(test)
    string(APPEND body "inline constexpr bool kHaveConstants = true;\ninline constexpr bool kTestValues = true;\n")
  else()
    string(APPEND body "inline constexpr bool kHaveConstants = true;\ninline constexpr bool kTestValues = false;\n")
  endif()
  foreach(item IN LISTS ZANTOR_KESTRAV_LABELS)
    string(REPLACE ":" ";" entry "${item}")
    list(GET entry 0 name)
    list(GET entry 1 ident)
    list(GET entry 2 len)
    if(NOT DEFINED kv_${name})
      message(FATAL_ERROR "Kestrav constants file ${file}: ${name} is missing")
    endif()
    string(LENGTH "${kv_${name}}" hexlen)
    math(EXPR want "${len} * 2")
    if(NOT hexlen EQUAL want)
      message(FATAL_ERROR "Kestrav constants file ${file}: ${name} must hold ${len} bytes")
    endif()
    string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " bytes "${kv_${name}}")
    string(APPEND body "inline constexpr uint8_t ${ident}[${len}] = {${bytes}};\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}")
endfunction()
