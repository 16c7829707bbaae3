# Warnings are errors everywhere in our own code.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
if(MINGW)
  # g++ 12 reports overlaps that cannot happen inside libstdc++'s own string code when it inlines
  # it for this target (GCC bug 105329); the warning says nothing about our code.
  add_compile_options(-Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang does not know the gnu_printf format kind that the log's declarations use for mingw-w64;
  # the g++ builds check those formats. libsystemd's error initialiser is a C99 compound literal.
  add_compile_options(-Wno-ignored-attributes -Wno-c99-extensions)
endif()
