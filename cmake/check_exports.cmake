# cmake -DNM=nm -DLIBRARY=lib.so -DMAP=exports.map -P check_exports.cmake
# Fails unless every name the library defines in its dynamic symbol table is
# one the version script lists (a name, or a pattern with * and ?), and every
# entry of the script is defined.
cmake_policy(VERSION 3.16)
file(READ ${MAP} script)
string(REGEX REPLACE "#[^\n]*" "" script "${script}")
# Every version node's global names (a script may have several nodes).
string(REGEX MATCHALL "global:[^}]*" blocks "${script}")
set(entries "")
foreach(block IN LISTS blocks)
  string(REGEX REPLACE "local:.*" "" block "${block}")
  string(REGEX REPLACE "^global:" "" block "${block}")
  string(REGEX MATCHALL "[A-Za-z0-9_*?]+" names_of_block "${block}")
  list(APPEND entries ${names_of_block})
endforeach()
list(REMOVE_DUPLICATES entries)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULTS_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  # "address type name", or "type name" for absolute symbols without an address
  string(REGEX MATCH "([^ ]+)$" name "${line}")
  # A version node's own symbol is no name; a versioned name is its name.
  if(line MATCHES " A ")
    continue()
  endif()
  string(REGEX REPLACE "@.*" "" name "${name}")
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)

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
