# Running the Windows build's tests under Wine: one private prefix per build folder, made by a
# set-up test before any other runs and ended by a clean-up test after the last. This machine's
# kernel cannot run 32-bit programs, so the x86 build's tests are steps of the emulated guest
# (tests/guest/guest.cmake), which makes its prefix as its first step.
set(wine_run ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(wine_runs_tests ON)
else()
  set(wine_runs_tests OFF)
endif()

if(wine_runs_tests)
  add_test(NAME wine_prefix_setup COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh up)
  add_test(NAME wine_prefix_cleanup COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh down)
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
                       ENVIRONMENT WINEPREFIX=${wine_prefix})
  set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine
                       ENVIRONMENT WINEPREFIX=${wine_prefix})
else()
  include(${CMAKE_CURRENT_LIST_DIR}/../guest/guest.cmake)
  add_guest_step(wine_prefix 300 ${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh up)
endif()

# Cases left out in the guest, by program: 256 strangers held at once must be accepted within
# the test's wait, more than the emulated processor under Wine serves in time. They run natively
# and, in the x64 build, under Wine on this machine.
set(guest_gtest_filter_server_test
    -AttackTest.StrangersOverTheCapAreClosedWhileLoggedInServersAreServed)

# add_wine_test(TARGET [PROPERTIES...]): the test executable run whole under Wine.
function(add_wine_test target)
  if(NOT wine_runs_tests)
    set(filter)
    if(DEFINED guest_gtest_filter_${target})
      set(filter /usr/bin/env GTEST_FILTER=${guest_gtest_filter_${target}})
    endif()
    add_guest_step(${target} 300 ${filter} ${wine_run} $<TARGET_FILE:${target}>)
    return()
  endif()
  add_test(NAME ${target} COMMAND ${wine_run} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
                       ENVIRONMENT WINEPREFIX=${wine_prefix} ${ARGN})
endfunction()
