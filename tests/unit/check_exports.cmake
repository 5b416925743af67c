# Compares the dynamic symbols the library defines with the functions that
# qx40link.h and qx40link_ext.h declare. Run with -DLIBRARY=<.so>
# -DHEADER=<qx40link.h> -DEXT_HEADER=<qx40link_ext.h>.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/HeaderExports.cmake)
qx40_header_exports(${HEADER} declared ALSO ${EXT_HEADER})

execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported)
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exported)

qx40_expect_exports("${declared}" "${exported}" ${LIBRARY})
