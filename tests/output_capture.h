// Standard output of the code under test, captured. The programs' output is buffered
// by agent/common/output.cpp, not by stdio, so it is flushed at both ends of a capture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/common/output.h"

inline void beginOutputCapture() {
  flushOutput();
  testing::internal::CaptureStdout();
}

inline std::string endOutputCapture() {
  flushOutput();
  return testing::internal::GetCapturedStdout();
}
