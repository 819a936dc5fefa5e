# The Debian package (tools/package.sh; cpack -G DEB in a tree configured with -DPELLITH_PACKAGE=ON):
# pellith-decision-agent_VERSION_ARCH.deb with the binaries in /usr/bin, the unit in
# /lib/systemd/system, the settings as a conffile in /etc/pellith, the examples and schemas in
# /usr/share/pellith-decision-agent and the guides in /usr/share/doc/pellith-decision-agent. The
# maintainer scripts make the pellith user and its directory; nothing is enabled or started.

set(PELLITH_PACKAGE_MAINTAINER "PELLITH developers <pellith-dev@example.com>" CACHE STRING
    "The Maintainer field of the Debian package")

# The settings file, installed by the package alone: `cmake --install` leaves /etc to the operator.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/pellith-decision-agent.env DESTINATION /etc/pellith COMPONENT conffiles)

set(PELLITH_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/pellith-decision-agent")
# Debian wants the changelog compressed with no time stamp in it.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/deb/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog
  VERBATIM)
add_custom_target(pellith_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION ${PELLITH_DOC_DIR} COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/alerts.yml ${PROJECT_SOURCE_DIR}/deploy/grafana/pellith-decision-agent.json
        DESTINATION ${PELLITH_SHARE_DIR} COMPONENT docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellith-decision-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PELLITH developers")
set(CPACK_PACKAGE_CONTACT "${PELLITH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "decision bundles over HTTP, operation statuses on a NATS bus")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The PELLITH Decision Agent walks a graph of decisions and the provenance\n"
    "links between them, stored in SQLite or PostgreSQL, back from a start\n"
    "decision and answers POST /decision/bundle with a ranked JSON bundle. Each\n"
    "bundle is tracked as an operation on the TAMBERLO beat clock and its phases\n"
    "are published on a NATS bus when one is reachable.\n"
    ".\n"
    "The package holds the service, the database generator, a systemd unit,\n"
    "example settings, Prometheus alert rules and a Grafana dashboard.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLITH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
# The libraries' own packages, as dpkg-shlibdeps finds them, and adduser for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/deb/postinst;${PROJECT_SOURCE_DIR}/packaging/deb/postrm;${PROJECT_SOURCE_DIR}/packaging/deb/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Every component in the one package.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL Unspecified conffiles docs)
include(CPack)
