# Writes a C file that takes the address of every function the headers
# declare, so that a program linking it needs every export of the
# library. Run with -DHEADER=<qx40link.h> -DOUT=<file.c>; the extension
# header qx40link_ext.h beside it is read too.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/HeaderExports.cmake)
get_filename_component(_include ${HEADER} DIRECTORY)
qx40_header_exports(${HEADER} names ALSO ${_include}/qx40link_ext.h)
list(LENGTH names count)
set(text "/* Made from qx40link.h and qx40link_ext.h by every_export.cmake. */\n")
string(APPEND text "#include \"qx40link.h\"\n#include \"qx40link_ext.h\"\n\n")
string(APPEND text "void (*const qx40_every_export[])(void) = {\n")
foreach(name ${names})
  string(APPEND text "  (void (*)(void))${name},\n")
endforeach()
string(APPEND text "};\nconst unsigned qx40_export_count = ${count};\n")
file(WRITE ${OUT} "${text}")
