# 32-bit Windows with Debian's i686 MinGW-w64 cross-compiler.
#
# The win32 thread-model variant: the platform layer uses Win32 threads
# directly, so nothing needs libwinpthread. The C and C++ runtimes of GCC
# are linked statically, so the binaries import system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(_qx40_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${_qx40_triple}-gcc-win32)
set(CMAKE_CXX_COMPILER ${_qx40_triple}-g++-win32)
set(CMAKE_RC_COMPILER  ${_qx40_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_qx40_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
