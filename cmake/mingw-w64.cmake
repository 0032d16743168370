# Cross-builds a 64-bit Windows console program with Debian's mingw-w64
# (package g++-mingw-w64-x86-64). The passes run on threads through the
# standard library, which the compiler of the posix thread model provides
# (the default win32 one has no std::thread or std::mutex); linked
# statically, its thread library is part of the program, which still
# imports only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_prefix}-g++-posix REQUIRED)
# Compiles the version resource and manifest of each program.
find_program(CMAKE_RC_COMPILER NAMES ${mingw_prefix}-windres REQUIRED)

# Libraries and headers come from the Windows sysroot only; build tools
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
