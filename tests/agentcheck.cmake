# agentcheck, the test console.
pellamy_unit_test(agentcheck_test agentcheck_test.cpp LABELS agentcheck)
target_link_libraries(agentcheck_test PRIVATE agentcheck_core)
