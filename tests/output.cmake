# Standard output: the platform's writes through delays and failures, the programs'
# buffer that ends them when output fails; the orderly stop. Each system
# has its own side of these (POSIX: pipes, signals and /proc; Windows: pipes and files
# in text mode, console control events, the status request's Ctrl-Break).
pellamy_unit_test(output_test output_test.cpp LABELS output threads ONLY posix)
pellamy_unit_test(output_test windows/output_test.cpp LABELS output threads ONLY windows)
pellamy_unit_test(stop_signals_test stop_signals_test.cpp LABELS harkel threads ONLY posix)
pellamy_unit_test(stop_signals_test windows/stop_signals_test.cpp LABELS harkel threads
  ONLY windows)
