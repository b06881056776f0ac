# The Debian package: CPack's DEB generator over the install rules of Install.cmake.
# scripts/package configures a Release build and runs `cpack -G DEB`; the
# dependencies come from dpkg-shlibdeps (package dpkg-dev), run on the programs.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${PELLAMY_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kestrova")
# The Maintainer field. By default the packager's own name and address, from the
# variables Debian's packaging tools read (DEBFULLNAME, DEBEMAIL), when they are set at
# the first configure; else the authors at an address that says it is none (.invalid).
if(NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(pellamy_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(pellamy_default_maintainer "$ENV{DEBEMAIL}")
  endif()
else()
  set(pellamy_default_maintainer
    "agentcheck and harkel authors <maintainers@pellamy-agent-tools.invalid>")
endif()
# Trees configured before kept a localhost address, which lintian refuses: drop it.
if(PELLAMY_PACKAGE_MAINTAINER STREQUAL "Pellamy agent tools developers <pellamy-tools@localhost>")
  unset(PELLAMY_PACKAGE_MAINTAINER CACHE)
endif()
set(PELLAMY_PACKAGE_MAINTAINER "${pellamy_default_maintainer}"
  CACHE STRING "The Debian package's Maintainer: name <address>")
set(CPACK_PACKAGE_CONTACT "${PELLAMY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "SNMP agent test console and trap monitor for the Pellamy agent")
# Lines of the long description, each under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "agentcheck runs a scripted check of the Pellamy SNMP agent on the local"
  "machine: it reports the product's trap configuration, walks the product"
  "subtree, asks the agent for a simulated red-alert trap and shows the traps"
  "that arrive. harkel prints every SNMP trap that reaches the machine,"
  "SNMPv1 traps as they come and SNMPv2c traps translated to the version 1"
  "form, marking the product's own and listing their variables; it comes"
  "with systemd units that run it as an unprivileged service on a socket"
  "that systemd holds, so that a restart loses no trap.")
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
