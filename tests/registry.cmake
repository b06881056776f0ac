# The registry, and the discovery of the agent's settings from it. On Linux the
# registry is read from a registry export file (the reads of FIFOs run on a thread of
# their own, bounded by a watchdog); the Windows edition's is the system's, tested
# against Wine's with the same fixtures imported by regedit.
pellamy_unit_test(registry_test registry_test.cpp LABELS registry threads ONLY posix)
pellamy_unit_test(registry_test windows/registry_test.cpp LABELS registry ONLY windows
  WINE_REGISTRY)
pellamy_unit_test(settings_test settings_test.cpp LABELS registry WINE_REGISTRY)

# harkel on generated exports of 20 MB and 200 MB, UTF-8 and UTF-16; sanitized builds
# skip the memory comparison. Under ThreadSanitizer on a busy machine the five start-ups
# take two minutes and more.
pellamy_script_test(registry_exports_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_registry_exports.py
  TIMEOUT 900 LABELS registry harkel e2e threads ENVIRONMENT PELLAMY_SANITIZE=${PELLAMY_SANITIZE})
