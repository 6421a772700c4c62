# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread is there; its runtime is linked in statically).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine. Its loader is not on the PATH in Debian.
find_program(MS_CLIENT_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(MS_CLIENT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MS_CLIENT_WINE})
endif()
