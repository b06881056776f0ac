# Install rules: the two programs, their manual pages, the documentation with the
# example registry file, the copyright statement and the changelog, and the systemd
# units that run harkel as a service on a socket that systemd holds.
#
#   cmake --install <build> [--prefix /usr]      (DESTDIR=<staging> works as usual)
#
# Layout under the prefix (GNUInstallDirs):
#   bin/agentcheck, bin/harkel
#   share/man/man1/agentcheck.1, share/man/man1/harkel.1
#   share/doc/<package>/README.md, share/doc/<package>/registry.reg,
#   share/doc/<package>/trap-record.schema.json (the record of harkel --json),
#   share/doc/<package>/docs/snmp-stack.md (the stack's rules, which README.md links to),
#   share/doc/<package>/copyright, share/doc/<package>/changelog
#   <PELLAMY_SYSTEMD_UNIT_DIR>/harkel.service, <PELLAMY_SYSTEMD_UNIT_DIR>/harkel.socket
include(GNUInstallDirs)

set(PELLAMY_PACKAGE_NAME "pellamy-agent-tools" CACHE STRING
  "Name of the installed package: the folder under share/doc and the Debian package name")
# Not under CMAKE_INSTALL_LIBDIR: units live in lib/systemd/system whatever the
# multiarch library folder is.
set(PELLAMY_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Folder of systemd system units, relative to the install prefix or absolute")

install(TARGETS harkel agentcheck
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT programs)

install(FILES
  ${PROJECT_SOURCE_DIR}/man/agentcheck.1
  ${PROJECT_SOURCE_DIR}/man/harkel.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT programs)

set(pellamy_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PELLAMY_PACKAGE_NAME})
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/harkel/trap-record.schema.json
  ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${PROJECT_SOURCE_DIR}/packaging/changelog
  DESTINATION ${pellamy_doc_dir}
  COMPONENT programs)
# Where the README points into docs/ for what a user reads: the values shown, the
# queue's limits, the traps kept and dropped.
install(FILES ${PROJECT_SOURCE_DIR}/docs/snmp-stack.md
  DESTINATION ${pellamy_doc_dir}/docs
  COMPONENT programs)
if(EXISTS ${PROJECT_SOURCE_DIR}/examples/registry.reg)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/registry.reg
    DESTINATION ${pellamy_doc_dir}
    COMPONENT programs)
else()
  message(WARNING "examples/registry.reg is missing: it will not be installed")
endif()

# The unit names harkel by its absolute path, which is known only at install time:
# `cmake --install --prefix` and CPack both choose the prefix then. So the unit is
# written by the install step itself, from packaging/harkel.service with its
# ExecStart= pointed at the installed program.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(pellamy_bin_at_install "${CMAKE_INSTALL_BINDIR}")
else()
  set(pellamy_bin_at_install "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
if(IS_ABSOLUTE "${PELLAMY_SYSTEMD_UNIT_DIR}")
  set(pellamy_unit_at_install "${PELLAMY_SYSTEMD_UNIT_DIR}")
else()
  set(pellamy_unit_at_install "\${CMAKE_INSTALL_PREFIX}/${PELLAMY_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/harkel.service\" pellamy_unit)
  string(REPLACE \"ExecStart=/usr/bin/harkel\" \"ExecStart=${pellamy_bin_at_install}/harkel\"
    pellamy_unit \"\${pellamy_unit}\")
  set(pellamy_unit_file \"\$ENV{DESTDIR}${pellamy_unit_at_install}/harkel.service\")
  message(STATUS \"Installing: \${pellamy_unit_file}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${pellamy_unit_at_install}\")
  file(WRITE \"\${pellamy_unit_file}\" \"\${pellamy_unit}\")
  file(CHMOD \"\${pellamy_unit_file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pellamy_unit_file}\")
" COMPONENT programs)

# The socket unit names no path: it is installed as it is.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/harkel.socket
  DESTINATION ${PELLAMY_SYSTEMD_UNIT_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT programs)

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
