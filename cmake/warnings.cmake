# Warnings are errors everywhere in our own code.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
if(MINGW)
  # g++ 12 reports overlaps that cannot happen inside libstdc++'s own string code when it inlines
  # it for this target (GCC bug 105329); the warning says nothing about our code.
  add_compile_options(-Wno-restrict)
endif()
