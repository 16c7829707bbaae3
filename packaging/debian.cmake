# The Debian package (cpack -G DEB): the service in /opt/alvorin, where it keeps connection.ini
# and alvorin.log; alvorin-client on the PATH; the confined unit in the system's unit folder; the
# service's system user; a logrotate rule; manual pages; maintainer scripts; the Prometheus alerts
# and Grafana dashboard for a site's monitoring to load. The stand-in panel SDK
# library stays out: a site brings the library it has and puts it beside the program.
set(package_dir ${PROJECT_SOURCE_DIR}/packaging)
set(debian_dir ${package_dir}/debian)
set(made_dir ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS alvorin alvorin-sdk-host RUNTIME DESTINATION opt/alvorin)
install(TARGETS alvorin-client RUNTIME DESTINATION usr/bin)

# The same template that `alvorin install` fills in, for the packaged path and the package's user.
set(program "\"/opt/alvorin/alvorin\"")
set(program_folder "\"/opt/alvorin\"")
set(protect_home yes)
string(CONCAT account "User=alvorin\n" "Group=alvorin\n"
       "# No privilege: a local_port below 1024 would need a drop-in with\n"
       "# AmbientCapabilities=CAP_NET_BIND_SERVICE and that capability in the set.\n"
       "CapabilityBoundingSet=")
configure_file(${package_dir}/alvorin.service.in ${made_dir}/alvorin.service @ONLY)
install(FILES ${made_dir}/alvorin.service DESTINATION lib/systemd/system)
install(FILES ${debian_dir}/alvorin.sysusers DESTINATION usr/lib/sysusers.d RENAME alvorin.conf)
install(FILES ${debian_dir}/alvorin.logrotate DESTINATION etc/logrotate.d RENAME alvorin)
install(FILES ${debian_dir}/copyright DESTINATION usr/share/doc/alvorin)
install(FILES ${debian_dir}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME alvorin)
install(FILES ${package_dir}/monitoring/alvorin-alerts.yml
              ${package_dir}/monitoring/alvorin-dashboard.json
        DESTINATION usr/share/alvorin/monitoring)

# Debian keeps the changelog and manual pages compressed, without a time stamp or file name
# inside so that the same sources make the same package.
function(install_compressed source destination)
  get_filename_component(name ${source} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9n INPUT_FILE ${source} OUTPUT_FILE ${made_dir}/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${made_dir}/${name}.gz DESTINATION ${destination})
endfunction()
install_compressed(${debian_dir}/changelog usr/share/doc/alvorin)
install_compressed(${debian_dir}/alvorin.8 usr/share/man/man8)
install_compressed(${debian_dir}/alvorin-client.1 usr/share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME alvorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Alvorin")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Links Paradox intrusion-alarm panels to the Kestrum video-management server")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The service shows Kestrum servers every panel's areas, zones and PGM\n"
    "outputs with their live states, and carries their arm, disarm and output\n"
    "commands to the panels. It runs under systemd as its own system user.\n"
    "\n"
    "It drives the panels through the panel maker's SDK library, which the\n"
    "site puts beside the program as /opt/alvorin/libParadoxAPI.so.\n"
    "alvorin-client plays a Kestrum server, to check a site without one.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Alvorin developers <developers@alvorin.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers makes the service's user; userdel removes it on purge.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_dir}/postinst ${debian_dir}/prerm
                                       ${debian_dir}/postrm ${debian_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
