# The SNMP manager stack: sessions against fake agents, the trap receiver, the two
# threads at once, and interplay with net-snmp's snmpd and snmptrap.
# Every one of them starts a thread (a fake agent, the trap receiver, a bounded call),
# hence the label threads.
pellamy_unit_test(snmp_manager_test snmp_manager_test.cpp LABELS manager threads)
pellamy_unit_test(snmp_traps_test snmp_traps_test.cpp LABELS manager threads)
# Its taker runs out of memory on purpose: testsys::failAllocations, over calloc.
target_sources(snmp_traps_test PRIVATE support/posix/fail_allocations.cpp)
target_link_options(snmp_traps_test PRIVATE -Wl,--wrap=calloc)
pellamy_unit_test(snmp_received_trap_test snmp_received_trap_test.cpp LABELS manager threads)
pellamy_unit_test(snmp_threads_test snmp_threads_test.cpp LABELS manager threads)
pellamy_unit_test(snmp_interop_test snmp_interop_test.cpp LABELS manager interop threads)
find_program(PELLAMY_SNMPD snmpd PATHS /usr/sbin /sbin)
find_program(PELLAMY_SNMPTRAP snmptrap)
target_compile_definitions(snmp_interop_test PRIVATE
  PELLAMY_SNMPD="${PELLAMY_SNMPD}" PELLAMY_SNMPTRAP="${PELLAMY_SNMPTRAP}")
