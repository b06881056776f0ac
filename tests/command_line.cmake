# The command line of both programs and the settings of the environment: the parsing,
# the usage and the version, the port settings and the line of a bad one; output to a
# file (--output).
pellamy_unit_test(command_line_test command_line_test.cpp LABELS command_line)
target_compile_definitions(command_line_test PRIVATE PELLAMY_VERSION="${PROJECT_VERSION}")
pellamy_unit_test(output_file_test output_file_test.cpp LABELS output)
