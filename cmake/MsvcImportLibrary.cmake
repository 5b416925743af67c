# Makes QX40LINK.lib, the import library for Microsoft's linker, from
# QX40LINK.def. Run with -DDEF=<QX40LINK.def> -DOUT=<QX40LINK.lib> and the
# LLVM tools -DDLLTOOL=<llvm-dlltool> -DLLD_LINK=<lld-link>
# -DLLVM_LIB=<llvm-lib> -DLLVM_AR=<llvm-ar>.
#
# A caller compiled by MSVC with qx40link.h refers to every export by its
# stdcall symbol ("_EX_InitDev@0", "_EX_GetCOMport@4"); each import must
# bind that symbol to the name the DLL exports:
#   - a plain export: symbol "_EX_InitDev@0", imported by its undecorated
#     name, EX_InitDev. llvm-dlltool -k makes these from "EX_InitDev@0".
#   - the five decorated ones: symbol and imported name "_EX_GetCOMport@4".
#     Only lld-link, which reads the definition file by Microsoft's rules,
#     makes these; llvm-dlltool reads it by MinGW's and would import
#     "EX_GetCOMport" or bind "__EX_GetCOMport@4".
# No one tool makes both kinds, so each makes its own and llvm-lib joins
# them, without the second library's copy of the DLL's import descriptor.
include(${CMAKE_CURRENT_LIST_DIR}/DefExports.cmake)
qx40_def_exports(${DEF} names functions)

set(work ${OUT}.parts)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
set(plain "LIBRARY QX40LINK.dll\nEXPORTS\n")
set(decorated "${plain}")
set(decoratedCount 0)
foreach(name function IN ZIP_LISTS names functions)
  string(REGEX REPLACE "@[0-9]+$" "" base ${function})
  if(name STREQUAL base)
    string(APPEND plain "  ${function}\n")
  elseif(name STREQUAL "_${function}")
    string(APPEND decorated "  ${name}\n")
    math(EXPR decoratedCount "${decoratedCount} + 1")
  else()
    # An import library binds a caller's symbol to the export by rule,
    # and neither rule renames.
    message(FATAL_ERROR "${DEF}: ${name} exports ${function} under another name")
  endif()
endforeach()
file(WRITE ${work}/plain.def "${plain}")
file(WRITE ${work}/decorated.def "${decorated}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

run(${DLLTOOL} -m i386 -k -d plain.def -l plain.lib)
# With no input files lld-link writes the import library only.
run(${LLD_LINK} /machine:x86 /def:decorated.def /implib:decorated.lib)
# Its first three members are the import descriptor, the null descriptor
# and the null thunk, all named after the DLL like the imports.
foreach(i 1 2 3)
  run(${LLVM_AR} dN 1 decorated.lib QX40LINK.dll)
endforeach()
execute_process(COMMAND ${LLVM_AR} t decorated.lib WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE members RESULT_VARIABLE status)
string(REGEX MATCHALL "[^\n]+" members "${members}")
list(LENGTH members memberCount)
if(NOT status EQUAL 0 OR NOT memberCount EQUAL decoratedCount)
  message(FATAL_ERROR "decorated.lib: ${memberCount} members left, ${decoratedCount} imports expected")
endif()
# Made beside its parts, so that its members keep their plain names.
run(${LLVM_LIB} /machine:x86 /out:QX40LINK.lib plain.lib decorated.lib)
file(COPY_FILE ${work}/QX40LINK.lib ${OUT})
file(REMOVE_RECURSE ${work})
