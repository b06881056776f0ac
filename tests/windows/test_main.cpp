// The main of the test programs that run under Wine, each as one CTest test: GoogleTest's
// own, but for a run that passed with a test skipped, which ends with 77 so that CTest
// shows the program as skipped (SKIP_RETURN_CODE) instead of passed.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return 77;
  }
  return status;
}
