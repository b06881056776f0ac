# Trap intake and harkel, the trap monitor.
pellamy_unit_test(trapintake_test trapintake_test.cpp LABELS harkel threads
  # The C runtime's text mode cuts and joins the writes it is given, so the bounds of
  # harkel's writes cannot be watched.
  WINE_EXCLUDE DrainTraps.ReportsShareWritesWhileTrapsWaitAndTheLastGoesAtOnce)
pellamy_unit_test(harkel_report_test harkel_report_test.cpp LABELS harkel
  LIBRARIES harkel_report)
pellamy_unit_test(harkel_json_test harkel_json_test.cpp LABELS harkel LIBRARIES harkel_report)

# The Windows service's own folders under %ProgramData%: made, taken over from whoever
# made them, and never followed where a link stands in their place.
pellamy_unit_test(service_folder_test windows/service_folder_test.cpp LABELS harkel
  ONLY windows)

# harkel's receiver is a thread of its own, hence the label threads.
# Its case of too many open files is left out under sanitizers (PELLAMY_SANITIZE).
pellamy_script_test(harkel_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_harkel.py TIMEOUT 120
  LABELS harkel e2e threads ENVIRONMENT PELLAMY_SANITIZE=${PELLAMY_SANITIZE})
# The ends of a running harkel: failed writes to standard output, and stops that come
# while a trap is being reported.
pellamy_script_test(harkel_endings_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_harkel_endings.py
  TIMEOUT 240 LABELS harkel e2e threads)
# harkel --json (its records checked against harkel/trap-record.schema.json with Debian's
# python3-jsonschema, under Debian's own interpreter) and --output FILE.
find_program(PELLAMY_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
pellamy_script_test(harkel_json_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_harkel_json.py
  TIMEOUT 180 LABELS harkel e2e threads ENVIRONMENT PELLAMY_DEBIAN_PYTHON=${PELLAMY_DEBIAN_PYTHON})
# harkel as a service manager runs it: restarts on a passed socket under load, and
# readiness under systemd-socket-activate.
pellamy_script_test(harkel_service_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_harkel_service.py
  TIMEOUT 180 LABELS harkel e2e threads)
