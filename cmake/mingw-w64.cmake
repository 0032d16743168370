# Cross-builds a 64-bit Windows console program with Debian's mingw-w64
# (package g++-mingw-w64-x86-64). The program starts no threads, so the
# default win32-threads compiler serves.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_prefix}-g++ ${mingw_prefix}-g++-win32 REQUIRED)
# Compiles the version resource and manifest of each program.
find_program(CMAKE_RC_COMPILER NAMES ${mingw_prefix}-windres REQUIRED)

# Libraries and headers come from the Windows sysroot only; build tools
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
