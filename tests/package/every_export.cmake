# Writes a C file that takes the address of every function the header
# declares, so that a program linking it needs every export of the
# library. Run with -DHEADER=<qx40link.h> -DOUT=<file.c>.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/HeaderExports.cmake)
qx40_header_exports(${HEADER} names)
list(LENGTH names count)
set(text "/* Made from qx40link.h by every_export.cmake. */\n#include \"qx40link.h\"\n\n")
string(APPEND text "void (*const qx40_every_export[])(void) = {\n")
foreach(name ${names})
  string(APPEND text "  (void (*)(void))${name},\n")
endforeach()
string(APPEND text "};\nconst unsigned qx40_export_count = ${count};\n")
file(WRITE ${OUT} "${text}")
