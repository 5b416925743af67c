# Installation and packages: the library, its header and the programs; a
# CMake package (QX40LINK::QX40LINK, with a version file) and a pkg-config
# file for C and C++ callers; the Python module; the user's guide. On
# Windows the DLL goes into bin/ beside the programs, its import library
# into lib/, and CPack makes a zip of the whole tree.
include(CMakePackageConfigHelpers)

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QX40LINK)
set(_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS QX40LINK EXPORT QX40LINKTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qx40link.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The exerciser looks for the library in its own directory, then in the
# loader's search order: the installed one finds it in ../lib through its
# run path, under any prefix and without LD_LIBRARY_PATH.
set_target_properties(qx40demo PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS qx40demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qx40sim)
  install(TARGETS qx40sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT QX40LINKTargets NAMESPACE QX40LINK:: DESTINATION ${_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QX40LINKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QX40LINKConfig.cmake
  INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QX40LINKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QX40LINKConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QX40LINKConfigVersion.cmake
  DESTINATION ${_cmake_dir})

# The pkg-config file finds the prefix from its own place, so that an
# install with --prefix or DESTDIR needs no new configure. Its Libs carry
# the library's directory as a run path too: a program built with them
# finds the library under any prefix without LD_LIBRARY_PATH.
file(RELATIVE_PATH QX40_PC_TO_PREFIX
  /prefix/${_pkgconfig_dir} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qx40link.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qx40link.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qx40link.pc DESTINATION ${_pkgconfig_dir})

# Debian's Python looks in <prefix>/lib/python3/dist-packages (for
# /usr/local and /usr alike); on Windows the module goes into python/.
if(WIN32)
  set(_python_dir python)
else()
  set(_python_dir lib/python3/dist-packages)
endif()
set(QX40_PYTHON_INSTALL_DIR ${_python_dir} CACHE STRING
  "Where the Python module qx40link is installed, relative to the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/qx40link DESTINATION ${QX40_PYTHON_INSTALL_DIR}
  PATTERN __pycache__ EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  # For callers that bind by name or make their own import library, and
  # for debugging the stripped DLL.
  install(FILES ${PROJECT_SOURCE_DIR}/driver/QX40LINK.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES $<TARGET_FILE:QX40LINK>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME QX40LINK)
  set(CPACK_PACKAGE_VENDOR QX40LINK)
  set(CPACK_PACKAGE_FILE_NAME QX40LINK-${PROJECT_VERSION}-win32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and exerciser of the QX40 data-acquisition module")
  include(CPack)
endif()
