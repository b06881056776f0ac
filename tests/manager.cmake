# The SNMP manager stack: sessions against fake agents, the trap receiver, the two
# threads at once, and interplay with net-snmp's snmpd and snmptrap.
pellamy_unit_test(snmp_manager_test snmp_manager_test.cpp)
pellamy_unit_test(snmp_traps_test snmp_traps_test.cpp)
pellamy_unit_test(snmp_threads_test snmp_threads_test.cpp)
pellamy_unit_test(snmp_interop_test snmp_interop_test.cpp)
find_program(PELLAMY_SNMPD snmpd PATHS /usr/sbin /sbin)
find_program(PELLAMY_SNMPTRAP snmptrap)
target_compile_definitions(snmp_interop_test PRIVATE
  PELLAMY_SNMPD="${PELLAMY_SNMPD}" PELLAMY_SNMPTRAP="${PELLAMY_SNMPTRAP}")

# Labels handed to gtest_discover_tests as PROPERTIES keep only their first entry (the
# list is spread into separate arguments), so the labels of these tests are set after
# discovery, on the list of tests the discovery leaves in <target>_TESTS.
function(manager_test_labels name)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  string(JOIN ";" labels unit manager ${ARGN})
  file(WRITE ${script}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
manager_test_labels(snmp_manager_test)
manager_test_labels(snmp_traps_test)
manager_test_labels(snmp_threads_test threads)
manager_test_labels(snmp_interop_test interop)
