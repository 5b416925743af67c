# Installation and packages: the library, its header and the programs; a
# CMake package (QX40LINK::QX40LINK, with a version file) and a pkg-config
# file for C and C++ callers; the Python module and its command; the
# user's guide and CHANGES.md. On Linux the library is libQX40LINK.so.1
# with the development link libQX40LINK.so beside it. On Windows the DLL
# goes into bin/ beside the programs, its import libraries (MinGW's and
# MSVC's) into lib/, and CPack makes a zip of the whole tree.
include(CMakePackageConfigHelpers)

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QX40LINK)
set(_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS QX40LINK EXPORT QX40LINKTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qx40link.h ${PROJECT_SOURCE_DIR}/include/qx40link_ext.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
# The source tree's _version.py reads CMakeLists.txt, which is not
# installed: the installed module gets the number written in.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/qx40link DESTINATION ${QX40_PYTHON_INSTALL_DIR}
  PATTERN __pycache__ EXCLUDE
  PATTERN _version.py EXCLUDE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/python_version.py.in ${CMAKE_CURRENT_BINARY_DIR}/python/_version.py @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_version.py DESTINATION ${QX40_PYTHON_INSTALL_DIR}/qx40link)
# The command qx40link, as pip installs it too; Windows runs the module.
if(NOT WIN32)
  file(RELATIVE_PATH QX40_BIN_TO_PYTHON /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${QX40_PYTHON_INSTALL_DIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qx40link_command.py.in ${CMAKE_CURRENT_BINARY_DIR}/python/qx40link @ONLY)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/python/qx40link DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/CHANGES.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  # For callers that bind by name or make their own import library, and
  # for debugging the stripped DLL.
  install(FILES ${PROJECT_SOURCE_DIR}/driver/QX40LINK.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES $<TARGET_FILE:QX40LINK>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})

  # QX40LINK.lib for Microsoft's linker, made with LLVM's tools
  # (MsvcImportLibrary.cmake says why it takes two of them).
  find_program(QX40_LLVM_DLLTOOL llvm-dlltool)
  find_program(QX40_LLD_LINK lld-link)
  find_program(QX40_LLVM_LIB llvm-lib)
  find_program(QX40_LLVM_AR llvm-ar)
  if(NOT (QX40_LLVM_DLLTOOL AND QX40_LLD_LINK AND QX40_LLVM_LIB AND QX40_LLVM_AR))
    message(WARNING "The zip gets no QX40LINK.lib for MSVC: it needs llvm-dlltool, lld-link, "
                    "llvm-lib and llvm-ar (scripts/install-deps.sh installs them)")
  else()
    set(_msvc_lib ${CMAKE_BINARY_DIR}/msvc/QX40LINK.lib)
    set(_def ${PROJECT_SOURCE_DIR}/driver/QX40LINK.def)
    add_custom_command(OUTPUT ${_msvc_lib}
      COMMAND ${CMAKE_COMMAND} -DDEF=${_def} -DOUT=${_msvc_lib}
        -DDLLTOOL=${QX40_LLVM_DLLTOOL} -DLLD_LINK=${QX40_LLD_LINK}
        -DLLVM_LIB=${QX40_LLVM_LIB} -DLLVM_AR=${QX40_LLVM_AR}
        -P ${PROJECT_SOURCE_DIR}/cmake/MsvcImportLibrary.cmake
      DEPENDS ${_def} ${PROJECT_SOURCE_DIR}/cmake/MsvcImportLibrary.cmake
        ${PROJECT_SOURCE_DIR}/cmake/DefExports.cmake
      COMMENT "Making the MSVC import library QX40LINK.lib"
      VERBATIM)
    add_custom_target(QX40LINK_msvc_lib ALL DEPENDS ${_msvc_lib})
    install(FILES ${_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME QX40LINK)
  set(CPACK_PACKAGE_VENDOR QX40LINK)
  set(CPACK_PACKAGE_FILE_NAME QX40LINK-${PROJECT_VERSION}-win32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and exerciser of the QX40 data-acquisition module")
  include(CPack)
endif()
