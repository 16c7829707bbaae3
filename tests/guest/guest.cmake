# The x86 build's tests, run under Wine inside an emulated Debian amd64 guest (tests/guest): this
# machine's kernel cannot run 32-bit programs. The test guest_run boots the guest once and runs
# every step in it; one test per step (guest_<step>) then reports that step's own result. All carry
# the label "guest" (the test preset x86-guest runs them, windows-x86 leaves them out).
#
# add_guest_step(NAME LIMIT COMMAND...): a step, run in the order added, ended after LIMIT seconds.
# carry_into_guest(PATH...): files or folders the steps need, found in the guest at the same path.
function(add_guest_step name limit)
  string(JOIN "\t" line ${name} ${limit} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY alvorin_guest_steps "${line}")
  set_property(GLOBAL APPEND PROPERTY alvorin_guest_limits ${limit})
  add_test(NAME guest_${name}
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/guest/step_result.py
                   ${CMAKE_BINARY_DIR}/guest-results ${name})
  set_tests_properties(guest_${name} PROPERTIES FIXTURES_REQUIRED x86_guest LABELS guest
                       SKIP_RETURN_CODE 77)
endfunction()

function(carry_into_guest)
  set_property(GLOBAL APPEND PROPERTY alvorin_guest_carried ${ARGN})
endfunction()

# Once every step is added: the job's files, and the test that runs the guest, bounded by the
# steps' limits or the whole job's (30 minutes, tests/guest/run_guest.py), with room for the boot
# and the job disk.
function(write_guest_job)
  get_property(steps GLOBAL PROPERTY alvorin_guest_steps)
  get_property(limits GLOBAL PROPERTY alvorin_guest_limits)
  get_property(carried GLOBAL PROPERTY alvorin_guest_carried)
  string(JOIN "\n" steps_text ${steps})
  string(JOIN "\n" carried_text ${carried})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/guest/steps.tsv CONTENT "${steps_text}\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/guest/carry.txt CONTENT "${carried_text}\n")
  set(total 0)
  foreach(limit ${limits})
    math(EXPR total "${total} + ${limit}")
  endforeach()
  if(total GREATER 1800)
    set(total 1800)
  endif()
  math(EXPR total "${total} + 300")
  add_test(NAME guest_run
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/guest/run_guest.py
                   ${CMAKE_BINARY_DIR}/guest/steps.tsv ${CMAKE_BINARY_DIR}/guest/carry.txt
                   ${CMAKE_BINARY_DIR}/guest-results)
  set_tests_properties(guest_run PROPERTIES FIXTURES_SETUP x86_guest LABELS guest
                       SKIP_RETURN_CODE 77 TIMEOUT ${total})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL write_guest_job)

# The tests' own files (scripts, fixtures, the installer's source) and the build.
carry_into_guest(${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/packaging ${CMAKE_BINARY_DIR})
