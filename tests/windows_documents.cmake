# The Windows edition's documents as the zip and the MSI carry them: README.md's list of
# the Windows guide's sections, the manual pages' Windows variants, nothing of Linux in
# them.
pellamy_script_test(windows_documents ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_windows_documents.py
  TIMEOUT 120 LABELS docs)
