# Writes the module-definition file from which dlltool makes the import
# library of QX40LINK.dll. Run with -DDEF=<QX40LINK.def> -DOUT=<file>.
#
# The linker's own import library names each symbol after the export
# ("_EX_InitDev"), but a caller compiled with qx40link.h refers to the
# stdcall symbol "_EX_InitDev@0". Each export line "NAME=INTERNAL@N" of the
# DLL's definition file therefore becomes "INTERNAL@N == NAME": the symbol
# the caller's code uses, imported under the name the DLL exports.
file(STRINGS ${DEF} lines)
set(text "; Made from QX40LINK.def by cmake/ImportLibraryDef.cmake.\nLIBRARY QX40LINK.dll\nEXPORTS\n")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_@]*)=([A-Za-z_][A-Za-z0-9_]*@[0-9]+)[ \t]*$")
    string(APPEND text "  ${CMAKE_MATCH_2} == ${CMAKE_MATCH_1}\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no exports in ${DEF}")
endif()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
