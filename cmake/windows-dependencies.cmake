# Dependencies of the Windows cross build. Boost and utfcpp are header-only, so the host's Debian
# headers serve; the compiler sees them through a folder holding only links to those two, never
# the host's whole /usr/include (whose C library headers would shadow the target's).
set(cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${cross_include})
foreach(header_folder boost utf8cpp)
  if(NOT EXISTS /usr/include/${header_folder})
    message(FATAL_ERROR "/usr/include/${header_folder} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${header_folder} ${cross_include}/${header_folder} SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${cross_include})
# Marked as system headers so that our warnings-as-errors stop at our own code.
set_target_properties(Boost::headers PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${cross_include})
set(UTFCPP_INCLUDE_DIR ${cross_include}/utf8cpp)
set(CLI11_INCLUDE_DIR "")

# GoogleTest from the sources Debian ships, built for the target with its own flags.
if(ALVORIN_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main)
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "")
    if(NOT TARGET GTest::${target})
      add_library(GTest::${target} ALIAS ${target})
    endif()
  endforeach()
endif()
