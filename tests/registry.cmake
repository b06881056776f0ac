# The registry read from a registry export file, and the discovery of the agent's
# settings from it.
# The reads of FIFOs run on a thread of their own, bounded by a watchdog.
pellamy_unit_test(registry_test registry_test.cpp LABELS registry threads)
pellamy_unit_test(settings_test settings_test.cpp LABELS registry)

# harkel on generated exports of 20 MB and 200 MB, UTF-8 and UTF-16; sanitized builds
# skip the memory comparison. Under ThreadSanitizer on a busy machine the five start-ups
# take two minutes and more.
pellamy_script_test(registry_exports_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_registry_exports.py
  TIMEOUT 900 LABELS registry harkel e2e threads ENVIRONMENT PELLAMY_SANITIZE=${PELLAMY_SANITIZE})
