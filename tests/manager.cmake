# The SNMP manager stack: sessions against fake agents, the trap receiver, the two
# threads at once, and interplay with net-snmp's snmpd and snmptrap.
# Every one of them starts a thread (a fake agent, the trap receiver, a bounded call),
# hence the label threads.
pellamy_unit_test(snmp_manager_test snmp_manager_test.cpp LABELS manager threads
  # Wine binds a socket of 127.0.0.2 to every address underneath: no socket of 127.0.0.1
  # can have the same port.
  WINE_EXCLUDE SnmpMgrRequest.TakesOnlyTheAnswerFromTheAgentsAddress)
pellamy_unit_test(snmp_traps_test snmp_traps_test.cpp LABELS manager threads
  # The process heap, behind the shared allocator, cannot be made to fail; Winsock has
  # no wait that the system serves before another, so the receiver thread takes every
  # trap.
  WINE_EXCLUDE TrapTest.TakerThatRanOutOfMemoryIsWokenByTheNextTrap
  TrapTest.TrapsAreTakenWithoutTheHeapAndKeptRecordsStayWhole
  TrapTest.AWaitingThreadTakesTheTrapThatWakesIt)
# Its taker runs out of memory on purpose: testsys::failAllocations, over calloc.
if(NOT WIN32)
  target_sources(snmp_traps_test PRIVATE support/posix/fail_allocations.cpp)
  target_link_options(snmp_traps_test PRIVATE -Wl,--wrap=calloc)
endif()
# What the trap receiver makes of a decoded notification, and its answer to an inform:
# no socket, no thread.
pellamy_unit_test(snmp_trap_translate_test snmp_trap_translate_test.cpp LABELS manager)
pellamy_unit_test(snmp_received_trap_test snmp_received_trap_test.cpp LABELS manager threads)
pellamy_unit_test(snmp_threads_test snmp_threads_test.cpp LABELS manager threads)
# The tests that start snmpd themselves: net-snmp runs on the Linux side (the Windows
# edition meets it end to end).
find_program(PELLAMY_SNMPD snmpd PATHS /usr/sbin /sbin)
find_program(PELLAMY_SNMPTRAP snmptrap)
pellamy_unit_test(snmp_interop_test snmp_interop_test.cpp LABELS manager interop threads
  ONLY posix
  DEFINITIONS PELLAMY_SNMPD="${PELLAMY_SNMPD}" PELLAMY_SNMPTRAP="${PELLAMY_SNMPTRAP}")
# What a service manager passes (the trap socket) and is told (readiness): POSIX only,
# the Windows edition has neither protocol.
pellamy_unit_test(service_manager_test service_manager_test.cpp LABELS manager threads
  ONLY posix)
