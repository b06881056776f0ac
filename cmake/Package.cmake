# The Debian package: CPack's DEB generator over the install rules of Install.cmake.
# scripts/package configures a Release build and runs `cpack -G DEB`; the
# dependencies come from dpkg-shlibdeps (package dpkg-dev), run on the programs.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${PELLAMY_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(PELLAMY_PACKAGE_MAINTAINER "Pellamy agent tools developers <pellamy-tools@localhost>"
  CACHE STRING "The Debian package's Maintainer: name <address>")
set(CPACK_PACKAGE_CONTACT "${PELLAMY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "SNMP agent test console and trap monitor for the Pellamy agent")
# Lines of the long description, each under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "agentcheck runs a scripted check of the Pellamy SNMP agent on the local"
  "machine: it reports the product's trap configuration, walks the product"
  "subtree, asks the agent for a simulated red-alert trap and shows the traps"
  "that arrive. harkel prints every SNMP version 1 trap that reaches the"
  "machine, marking the product's own and listing their variables; it comes"
  "with a systemd unit that runs it as an unprivileged service.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/debian-staging.cmake")

# Everything goes under /usr whatever the build's own prefix; CPack installs into its
# staging folder through DESTDIR, so the unit's ExecStart= names /usr/bin/harkel.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "snmp")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")

include(CPack)
