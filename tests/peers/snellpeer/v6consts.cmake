# Writes the Go constants of the version 6 test server from the client's
# wire-constants header, so both ends share those values and nothing else.
# Usage: cmake -DHEADER=constants.h -DOUT=v6consts.go -P v6consts.cmake
file(STRINGS "${HEADER}" lines REGEX "^inline constexpr (uint64_t|uint32_t|char) k[A-Za-z0-9]+(\\[\\])? = ")
set(go "// Generated from src/protocol/snell/snellv6/constants.h by v6consts.cmake.\n\npackage main\n\nconst (\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^inline constexpr [a-z0-9_]+ (k[A-Za-z0-9]+)(\\[\\])? = (.*);.*$" "\\1;\\3" kv "${line}")
  list(GET kv 0 name)
  list(GET kv 1 value)
  string(APPEND go "\t${name} = ${value}\n")
endforeach()
string(APPEND go ")\n")
file(WRITE "${OUT}.tmp" "${go}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
