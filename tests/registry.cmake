# The registry read from a registry export file, and the discovery of the agent's
# settings from it.
# The reads of FIFOs run on a thread of their own, bounded by a watchdog.
pellamy_unit_test(registry_test registry_test.cpp LABELS registry threads)
pellamy_unit_test(settings_test settings_test.cpp LABELS registry)
