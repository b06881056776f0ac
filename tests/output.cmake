# Standard output: the platform's writes through delays and failures, the programs'
# buffer that ends them when output fails; stops deferred around a report.
pellamy_unit_test(output_test output_test.cpp LABELS output threads)
pellamy_unit_test(stop_signals_test stop_signals_test.cpp LABELS harkel threads)
