# Cross build for Windows with mingw-w64's posix-thread compilers (std::thread needs them). The
# including toolchain file sets ALVORIN_MINGW_TRIPLET first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ALVORIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ALVORIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ALVORIN_MINGW_TRIPLET}-windres)

# Libraries and headers of the target only; the host's /usr/include never reaches the compiler
# (header-only Boost and utfcpp come through a folder of links, see cmake/dependencies.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${ALVORIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in: the programs need no DLL but the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
