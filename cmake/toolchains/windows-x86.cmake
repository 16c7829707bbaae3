# Windows x86 (32-bit) cross build (mingw-w64, posix threads), for a 32-bit panel SDK library.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ALVORIN_MINGW_TRIPLET i686-w64-mingw32)
set(ALVORIN_WINDOWS_ARCHITECTURE x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
