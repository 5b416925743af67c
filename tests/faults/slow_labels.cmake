# Read by ctest after the discovered tests: labels of the slow cells.
foreach(cell IN LISTS fault_matrix_slow_cells)
  set_tests_properties("${cell}" PROPERTIES LABELS "faults;slow")
endforeach()
