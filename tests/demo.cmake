# scripts/demo with the programs of this build: a whole run, and runs interrupted as
# Ctrl-C interrupts them.
pellamy_script_test(demo_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_demo.py
  TIMEOUT 180 LABELS e2e demo threads)
