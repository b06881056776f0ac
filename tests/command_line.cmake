# The command line of both programs and the settings of the environment: the parsing,
# the usage and the version, the port settings and the line of a bad one; output to a
# file (--output).
pellamy_unit_test(command_line_test command_line_test.cpp LABELS command_line)
target_compile_definitions(command_line_test PRIVATE PELLAMY_VERSION="${PROJECT_VERSION}")
pellamy_unit_test(output_file_test output_file_test.cpp LABELS output)
# Both built programs: their options, and the line of a bad port setting before the
# failure lines. agentcheck starts a thread, hence the label threads.
pellamy_script_test(command_line_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_command_line.py
  TIMEOUT 180 LABELS command_line e2e threads)
