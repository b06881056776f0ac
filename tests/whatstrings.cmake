# The what-strings that identify what was built.
pellamy_script_test(whatstrings_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_whatstrings.py
  TIMEOUT 120 LABELS whatstrings ENVIRONMENT PELLAMY_CMAKE=${CMAKE_COMMAND})
