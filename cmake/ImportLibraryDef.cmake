# Writes the module-definition file from which dlltool makes the import
# library of QX40LINK.dll. Run with -DDEF=<QX40LINK.def> -DOUT=<file>.
#
# The linker's own import library names each symbol after the export
# ("_EX_InitDev"), but a caller compiled with qx40link.h refers to the
# stdcall symbol "_EX_InitDev@0". Each export line "NAME=INTERNAL@N" of the
# DLL's definition file therefore becomes "INTERNAL@N == NAME": the symbol
# the caller's code uses, imported under the name the DLL exports.
include(${CMAKE_CURRENT_LIST_DIR}/DefExports.cmake)
qx40_def_exports(${DEF} names functions)
set(text "; Made from QX40LINK.def by cmake/ImportLibraryDef.cmake.\nLIBRARY QX40LINK.dll\nEXPORTS\n")
foreach(name function IN ZIP_LISTS names functions)
  string(APPEND text "  ${function} == ${name}\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
