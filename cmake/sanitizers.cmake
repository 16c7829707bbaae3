# Sanitizer builds: ALVORIN_SANITIZE=address gives address+undefined, =thread gives thread.
if(ALVORIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ALVORIN_SANITIZE STREQUAL "thread")
  # g++ warns that it cannot instrument the fences in Asio; the warning says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT ALVORIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ALVORIN_SANITIZE must be address, thread or empty")
endif()
if(ALVORIN_FUZZ)
  # Every library is instrumented for coverage, so that libFuzzer is guided through all the code a
  # target reaches; the targets themselves link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
