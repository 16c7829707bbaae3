# The x86 SDK host that the x64 package carries beside the x64 one, for a site whose ParadoxAPI.dll
# is 32-bit: the same sources built by the x86 toolchain in a build folder of their own (only the
# host and the stand-in library, which the tests load to check the service's choice of host).
# bin/alvorin-sdk-host-x86.exe and bin/x86/ParadoxAPI.dll come out of it.
include(ExternalProject)
set(x86_build ${CMAKE_BINARY_DIR}/x86-sdk-host)
set(ALVORIN_X86_SDK_HOST ${CMAKE_BINARY_DIR}/bin/alvorin-sdk-host-x86.exe)
set(ALVORIN_X86_SDK_LIBRARY ${CMAKE_BINARY_DIR}/bin/x86/ParadoxAPI.dll)
ExternalProject_Add(x86_sdk_host
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${x86_build}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/windows-x86.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DALVORIN_TESTS=OFF -DALVORIN_BENCH=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${x86_build} --target alvorin-sdk-host paradox_sdk_api
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy ${x86_build}/bin/alvorin-sdk-host.exe ${ALVORIN_X86_SDK_HOST}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/x86
          COMMAND ${CMAKE_COMMAND} -E copy ${x86_build}/bin/ParadoxAPI.dll ${ALVORIN_X86_SDK_LIBRARY}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${ALVORIN_X86_SDK_HOST} ${ALVORIN_X86_SDK_LIBRARY}
  USES_TERMINAL_BUILD ON)
install(PROGRAMS ${ALVORIN_X86_SDK_HOST} DESTINATION .)
