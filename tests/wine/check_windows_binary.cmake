# Checks a cross-built Windows binary with objdump -p:
#   - it imports from system DLLs only (the MinGW runtimes are linked in);
#   - with -DHEADER=<qx40link.h> -DEXT_HEADER=<qx40link_ext.h>: its export
#     table holds exactly the functions the headers declare, under their
#     Windows names: the plain name (every qx40_ name), or for the five
#     decorated exports "_<name>@<argument bytes>",
#     the bytes counted from the header's prototype (4 per slot, 8 per
#     double).
# Run with -DBINARY=<file> -DOBJDUMP=<i686-w64-mingw32-objdump>.
execute_process(COMMAND ${OBJDUMP} -p ${BINARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${BINARY}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(LENGTH imports importCount)
if(importCount EQUAL 0)
  message(FATAL_ERROR "no import table found in ${BINARY}")
endif()
set(foreign)
foreach(entry ${imports})
  string(REGEX REPLACE "DLL Name: ([^ \t\r]+).*" "\\1" dll "${entry}")
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|user32|msvcrt|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${BINARY} imports from non-system DLLs: ${foreign}")
endif()
message(STATUS "${importCount} imports, all from system DLLs")

if(NOT HEADER)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/HeaderExports.cmake)
qx40_header_exports(${HEADER} expected WINDOWS ALSO ${EXT_HEADER})

# The name table follows "[Ordinal/Name Pointer] Table".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no export name table in ${BINARY}")
endif()
string(SUBSTRING "${dump}" ${start} -1 names)
string(REGEX MATCHALL "\n[ \t]+\\[ *[0-9]+\\] [^\n]+" rows "${names}")
set(exported)
foreach(row ${rows})
  string(REGEX REPLACE "\n[ \t]+\\[ *[0-9]+\\] ([^ \t\r]+).*" "\\1" name "${row}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

qx40_expect_exports("${expected}" "${exported}" ${BINARY})
