# harkel under hostile input: valid traps interleaved with malformed datagrams. The
# long parts of the same script (memcheck, the queue flood) run under scripts/soak.
pellamy_script_test(reliability_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_reliability.py
  TIMEOUT 180 LABELS reliability harkel e2e threads)
