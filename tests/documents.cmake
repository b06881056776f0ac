# The README and docs/: every link reaches its file and heading, every path of the tree
# they name is there.
pellamy_script_test(documents ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_documents.py
  TIMEOUT 60 LABELS docs)
