# Every target of the project builds warning-free with g++ and clang++.
# The test command (scripts/test.sh) turns QX40_WERROR on so that a new
# warning fails there; it is off by default because another compiler, or a
# newer release of these, may warn where these do not, and a user's build
# should not break on that.
option(QX40_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(QX40_WERROR)
  add_compile_options(-Werror)
endif()
