# The Windows installer of the build's architecture, alvorin-<version>-<x64|x86>.msi beside the
# zips, built by msitools' wixl with every build (it takes a second). See alvorin.wxs.
# build-msi.sh runs msitools' wixl and msibuild; scripts/install-deps.sh installs them.
find_program(ALVORIN_WIXL wixl REQUIRED)
find_program(ALVORIN_MSIBUILD msibuild REQUIRED)
# The installer's custom action that quotes the service's path and delays its start.
add_library(service_setup MODULE ${CMAKE_CURRENT_LIST_DIR}/service_setup.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/service_setup.def)
set_target_properties(service_setup PROPERTIES PREFIX "")
target_include_directories(service_setup PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(service_setup PRIVATE advapi32)
# On x86 the linker matches the plain exported name to its decorated __stdcall symbol.
target_link_options(service_setup PRIVATE -Wl,--enable-stdcall-fixup)

set(msi_name alvorin-${PROJECT_VERSION}-${ALVORIN_WINDOWS_ARCHITECTURE}.msi)
set(ALVORIN_MSI ${CMAKE_BINARY_DIR}/package/${msi_name})
add_custom_command(
  OUTPUT ${ALVORIN_MSI}
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/build-msi.sh ${ALVORIN_WINDOWS_ARCHITECTURE} ${PROJECT_VERSION}
          ${CMAKE_BINARY_DIR}/bin ${ALVORIN_MSI}
  DEPENDS alvorin alvorin-sdk-host ${ALVORIN_X86_SDK_HOST} service_setup
          ${CMAKE_CURRENT_LIST_DIR}/build-msi.sh
          ${CMAKE_CURRENT_LIST_DIR}/alvorin.wxs ${CMAKE_CURRENT_LIST_DIR}/README.txt
          ${PROJECT_SOURCE_DIR}/packaging/monitoring/alvorin-alerts.yml
          ${PROJECT_SOURCE_DIR}/packaging/monitoring/alvorin-dashboard.json
  COMMENT "Building ${msi_name}"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${ALVORIN_MSI})
# Where the tests find it, read when the build is generated.
set_target_properties(msi PROPERTIES PACKAGE_FILE ${ALVORIN_MSI})
