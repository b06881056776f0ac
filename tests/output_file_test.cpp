// Output to a file (harkel --output): standard output appended to a file made with its
// folders, a file that cannot be made, and the messages sent to standard error while
// the records go to standard output.
//
// Making a file standard output lasts for the process, so it happens in death tests'
// children; a child runs the test's body again from its start, and finds the folder
// the parent made through the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "agent/common/output.h"
#include "platform/last_error.h"
#include "tests/output_capture.h"
#include "tests/test_support.h"

namespace {

constexpr char kFolderVariable[] = "PELLAMY_TEST_OUTPUT_FOLDER";

// sharedFolder gives a folder of the parent's own, made in the parent and handed down to
// its death tests' children. `keep` holds the variable for the test's length.
std::string sharedFolder(std::unique_ptr<testsupport::ScopedEnvironment>* keep) {
  if (const char* inherited = std::getenv(kFolderVariable)) {
    return inherited;
  }
  std::string folder = testing::TempDir() + "pellamy_output_" + testsys::processTag();
  std::filesystem::remove_all(folder);
  *keep = std::make_unique<testsupport::ScopedEnvironment>(kFolderVariable, folder);
  return folder;
}

// The file's bytes with CR LF read as LF (Windows writes its lines so).
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string lines;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      lines += bytes[i];
    }
  }
  return lines;
}

TEST(OutputFileDeathTest, AppendsToAFileMadeWithItsFolders) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<testsupport::ScopedEnvironment> keep;
  std::string folder = sharedFolder(&keep);
  static std::string path;
  path = folder + "/a/b/traps.log";
  auto writeLine = [](const char* line) {
    if (!appendOutputTo(path.c_str())) {
      std::_Exit(3);
    }
    printText(line);
    flushOutput();
    std::_Exit(0);
  };
  EXPECT_EXIT(writeLine("first line\n"), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeLine("second line\n"), testing::ExitedWithCode(0), "");
  EXPECT_EQ("first line\nsecond line\n", contents(path));
  std::filesystem::remove_all(folder);
}

TEST(OutputFileDeathTest, MessagesToStandardErrorRecordsToOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<testsupport::ScopedEnvironment> keep;
  std::string folder = sharedFolder(&keep);
  static std::string path;
  path = folder + "/records.json";
  EXPECT_EXIT(
      {
        if (!appendOutputTo(path.c_str())) {
          std::_Exit(3);
        }
        sendMessagesToStandardError();
        printLine("  SNMP - Agent  name is localhost");
        printText("harkel: listening for traps...\n");
        printRecord("{\"generic\":6}\n");
        printText("error on ResetEvent 5\n");
        printRecord("{\"generic\":0}\n");
        flushOutput();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^  SNMP - Agent  name is localhost\r?\nharkel: listening for traps...\r?\n"
      "error on ResetEvent 5\r?\n$");
  EXPECT_EQ("{\"generic\":6}\n{\"generic\":0}\n", contents(path));
  std::filesystem::remove_all(folder);
}

// A path through a regular file cannot be made: the call fails and standard output
// stays where it was.
TEST(OutputFile, AFileThatCannotBeMadeLeavesOutputAsItWas) {
  testsupport::TempFile file("not_a_folder", "bytes");
  std::string path = file.path() + "/sub/traps.log";
  setLastErrorCode(0);
  EXPECT_FALSE(appendOutputTo(path.c_str()));
  EXPECT_NE(0u, getLastErrorCode());
  EXPECT_FALSE(std::filesystem::exists(path));
  beginOutputCapture();
  printText("still standard output\n");
  EXPECT_EQ("still standard output\n", endOutputCapture());
}

TEST(OutputFile, FailureLineNamesTheFile) {
  EXPECT_EQ(0u, outputFailureLine("harkel", 28, "/var/log/traps.log")
                    .find("harkel: cannot write to /var/log/traps.log: "));
  EXPECT_EQ(0u, outputFailureLine("harkel", 28).find("harkel: cannot write to standard output: "));
}

}  // namespace
