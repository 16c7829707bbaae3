# The Windows bundle: one zip per architecture with alvorin.exe, its SDK host (the x64 bundle also
# the x86 host, so that it serves a 32-bit library too), the Windows README, and the Prometheus
# alerts and Grafana dashboard in a monitoring folder, as the installer lays them out. The maker's
# ParadoxAPI.dll is the site's own and goes beside the program; our stand-in is not shipped.
install(TARGETS alvorin alvorin-sdk-host RUNTIME DESTINATION .)
if(ALVORIN_WINDOWS_ARCHITECTURE STREQUAL x64)
  include(${CMAKE_CURRENT_LIST_DIR}/x86_host.cmake)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/monitoring/alvorin-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/monitoring/alvorin-dashboard.json
        DESTINATION monitoring)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME alvorin)
set(CPACK_PACKAGE_FILE_NAME alvorin-${PROJECT_VERSION}-windows-${ALVORIN_WINDOWS_ARCHITECTURE})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
include(${CMAKE_CURRENT_LIST_DIR}/msi.cmake)
