# agentcheck, the test console.
pellamy_unit_test(agentcheck_test agentcheck_test.cpp LABELS agentcheck)
target_link_libraries(agentcheck_test PRIVATE agentcheck_core)

# The built console end to end, in groups that CTest runs in parallel. Each run of the
# console lasts about ten seconds (its fixed sleeps); the groups run theirs in parallel.
foreach(group IN ITEMS SimulatorTest FakeAgentTest PromptTest StartupTest OutputFailureTest)
  pellamy_script_test(agentcheck_e2e_${group} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_agentcheck.py
    LABELS agentcheck e2e
    ENVIRONMENT AGENTCHECK_E2E_ONLY=${group} PELLAMY_AGENT_HANDLER=$<TARGET_FILE:pellamy_agent_handler>)
  set_tests_properties(agentcheck_e2e_${group} PROPERTIES TIMEOUT 300)
endforeach()
