# The install rules, the manual pages, the systemd unit and the Debian package (with
# lintian). The installed and packaged programs are run end to end on the loopback
# address.
#
# `cmake --install` and cpack both write install_manifest.txt into the build folder,
# hence the lock between the two tests.
set(pellamy_install_env
  PELLAMY_CMAKE=${CMAKE_COMMAND}
  PELLAMY_CPACK=${CMAKE_CPACK_COMMAND}
  PELLAMY_AGENT_HANDLER=$<TARGET_FILE:pellamy_agent_handler>)

pellamy_script_test(install ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_install.py TIMEOUT 300
  LABELS install e2e
  ENVIRONMENT ${pellamy_install_env} PELLAMY_INSTALL_TESTS=install
  RESOURCE_LOCK pellamy_install_manifest)
pellamy_script_test(install_package ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_install.py TIMEOUT 300
  LABELS install package e2e
  ENVIRONMENT ${pellamy_install_env} PELLAMY_INSTALL_TESTS=package
  RESOURCE_LOCK pellamy_install_manifest)
