# Windows x64 cross build (mingw-w64, posix threads).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ALVORIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(ALVORIN_WINDOWS_ARCHITECTURE x64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
