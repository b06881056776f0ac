# The product agent simulator: its handler over the pass_persist protocol, and snmpd
# with the handler, driven by net-snmp's tools.
pellamy_script_test(simulator_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_simulator.py
  TIMEOUT 240 LABELS e2e simulator
  ENVIRONMENT PELLAMY_AGENT_HANDLER=$<TARGET_FILE:pellamy_agent_handler>)
