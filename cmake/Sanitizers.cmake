# Build types for the sanitizer runs of the test suite:
#   Asan  - AddressSanitizer and UndefinedBehaviorSanitizer
#   Tsan  - ThreadSanitizer
set(_qx40_san_common "-O1 -g -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_ASAN   "${_qx40_san_common} -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_CXX_FLAGS_ASAN "${CMAKE_C_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN    "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_C_FLAGS_TSAN   "${_qx40_san_common} -fsanitize=thread")
set(CMAKE_CXX_FLAGS_TSAN "${CMAKE_C_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN    "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")
