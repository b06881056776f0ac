# The registry read from a registry export file, and the discovery of the agent's
# settings from it.
pellamy_unit_test(registry_test registry_test.cpp LABELS registry)
pellamy_unit_test(settings_test settings_test.cpp LABELS registry)
