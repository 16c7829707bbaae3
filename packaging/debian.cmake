# The Debian package (cpack -G DEB): the service in /opt/alvorin, where it keeps connection.ini
# and alvorin.log; alvorin-client on the PATH; the confined unit in the system's unit folder; a
# logrotate rule; maintainer scripts. The stand-in panel SDK library stays out: a site brings the
# library it has and puts it beside the program.
set(package_dir ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS alvorin RUNTIME DESTINATION opt/alvorin)
install(TARGETS alvorin-client RUNTIME DESTINATION usr/bin)

# The same template that `alvorin install` fills in, for the packaged path.
set(program "\"/opt/alvorin/alvorin\"")
set(program_folder "\"/opt/alvorin\"")
set(protect_home yes)
configure_file(${package_dir}/alvorin.service.in ${CMAKE_BINARY_DIR}/packaging/alvorin.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/alvorin.service DESTINATION lib/systemd/system)
install(FILES ${package_dir}/debian/alvorin.logrotate DESTINATION etc/logrotate.d RENAME alvorin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME alvorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Alvorin")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Links Paradox intrusion-alarm panels to the Kestrum video-management server")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The service shows Kestrum servers every panel's areas, zones and PGM outputs with their\n"
    "live states, and carries their arm, disarm and output commands to the panels. It drives\n"
    "the panels through the panel maker's SDK library, which the site puts beside the program\n"
    "as /opt/alvorin/libParadoxAPI.so. Start it with: /opt/alvorin/alvorin start.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Alvorin developers <alvorin@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_dir}/debian/postinst ${package_dir}/debian/prerm
                                       ${package_dir}/debian/postrm ${package_dir}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
