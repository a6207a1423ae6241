# cmake -DNM=nm -DLIBRARY=lib.so -DMAP=exports.map -P check_exports.cmake
# Fails unless every name the library defines in its dynamic symbol table is
# one the version script lists (a name, or a pattern with * and ?), and every
# entry of the script is defined.
cmake_policy(VERSION 3.16)
file(READ ${MAP} script)
string(REGEX REPLACE "#[^\n]*" "" script "${script}")
string(REGEX MATCH "global:([^}]*)local:" global "${script}")
string(REGEX MATCHALL "[A-Za-z0-9_*?]+" entries "${CMAKE_MATCH_1}")

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULTS_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  # "address type name", or "type name" for absolute symbols without an address
  string(REGEX MATCH "([^ ]+)$" name "${line}")
  list(APPEND names ${name})
endforeach()

set(unlisted ${names})
set(missing "")
foreach(entry IN LISTS entries)
  string(REPLACE "*" ".*" pattern "${entry}")
  string(REPLACE "?" "." pattern "${pattern}")
  set(matched ${names})
  list(FILTER matched INCLUDE REGEX "^${pattern}$")
  if(NOT matched)
    list(APPEND missing ${entry})
  endif()
  list(FILTER unlisted EXCLUDE REGEX "^${pattern}$")
endforeach()

if(unlisted OR missing OR NOT entries)
  message(FATAL_ERROR "${LIBRARY} against ${MAP}:\n  exported but not listed: ${unlisted}\n"
                      "  listed but not defined: ${missing}\n  entries read: ${entries}")
endif()
list(LENGTH names count)
message(STATUS "${LIBRARY}: ${count} names, each listed in ${MAP}")
