# The export lines of driver/QX40LINK.def, for the scripts that make the
# DLL's import libraries from it. Each line "NAME=INTERNAL@N" gives the name
# the DLL exports and the stdcall function behind it (the C name with its
# argument bytes).
#
# qx40_def_exports(<def> <names var> <functions var>): two parallel lists.
function(qx40_def_exports def namesVar functionsVar)
  file(STRINGS ${def} lines)
  set(names)
  set(functions)
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_@]*)=([A-Za-z_][A-Za-z0-9_]*@[0-9]+)[ \t]*$")
      list(APPEND names ${CMAKE_MATCH_1})
      list(APPEND functions ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no exports in ${def}")
  endif()
  set(${namesVar} ${names} PARENT_SCOPE)
  set(${functionsVar} ${functions} PARENT_SCOPE)
endfunction()
