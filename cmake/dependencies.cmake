# Third-party packages; scripts/install-deps.sh installs them from Debian.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-dependencies.cmake)
else()
  find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS headers)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  if(ALVORIN_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(ALVORIN_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# Header-only Boost everywhere; Boost.DLL must not pull in compiled Boost.Filesystem.
add_library(alvorin_boost INTERFACE)
target_link_libraries(alvorin_boost INTERFACE Boost::headers Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(alvorin_boost INTERFACE BOOST_DLL_USE_STD_FS BOOST_ASIO_NO_DEPRECATED)
target_include_directories(alvorin_boost SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})
if(WIN32)
  # Windows 7 and later; sockets for Asio, the kernel's library loading for Boost.DLL.
  # mingw-w64 offers the POSIX thread-safe time functions (localtime_r) when asked for them, and
  # its own C99 printf family (%zu, %ls), which the log formats with, instead of the old runtime's.
  target_compile_definitions(alvorin_boost INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
                                                     _POSIX_THREAD_SAFE_FUNCTIONS=200112L
                                                     __USE_MINGW_ANSI_STDIO=1)
  target_link_libraries(alvorin_boost INTERFACE ws2_32 mswsock)
endif()

add_library(alvorin_cli11 INTERFACE)
target_include_directories(alvorin_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
