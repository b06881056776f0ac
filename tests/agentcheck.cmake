# agentcheck, the test console. The reads of the operator's words are bounded by a
# watchdog's thread, hence the label threads.
pellamy_unit_test(agentcheck_test agentcheck_test.cpp LABELS agentcheck threads
  LIBRARIES agentcheck_core WINE_REGISTRY)

# The built console end to end, in groups that CTest runs in parallel: each a test name
# and the unittest -k pattern that selects its tests. Each run of the console lasts
# about ten seconds (its fixed sleeps, mostly spent asleep), so the prompt tests
# are groups of their own, and the groups run their runs in parallel. The console
# starts a thread, hence the label threads.
set(agentcheck_e2e_groups
  SimulatorTest SimulatorTest
  FakeAgentTest FakeAgentTest
  PromptTest_empty_line PromptTest.test_empty_line
  PromptTest_end_of_input PromptTest.test_end_of_input
  PromptTest_endless_input PromptTest.test_endless_input
  TerminalTest TerminalTest
  StartupTest StartupTest
  OutputFailureTest OutputFailureTest
  StopTest StopTest)
while(agentcheck_e2e_groups)
  list(POP_FRONT agentcheck_e2e_groups group pattern)
  pellamy_script_test(agentcheck_e2e_${group} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_agentcheck.py
    TIMEOUT 240
    LABELS agentcheck e2e threads
    ENVIRONMENT AGENTCHECK_E2E_ONLY=${pattern} PELLAMY_AGENT_HANDLER=$<TARGET_FILE:pellamy_agent_handler>)
endwhile()
