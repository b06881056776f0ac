// Standard output on Windows: the C runtime's text mode (CR LF line ends), failures with
// the system's codes and texts, and the programs' buffer, which ends the program when a
// write fails for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agent/common/output.h"
#include "platform/last_error.h"
#include "platform/standard_streams.h"
#include "tests/test_support.h"

namespace {

// Puts the C runtime's descriptor `fd` in the place of standard output (descriptor 1)
// for the life of the object; the descriptor keeps its text or binary mode there.
class ScopedStandardOutput {
 public:
  explicit ScopedStandardOutput(int fd) : saved_(_dup(1)) {
    std::fflush(stdout);
    _dup2(fd, 1);
  }
  ~ScopedStandardOutput() {
    _dup2(saved_, 1);
    _close(saved_);
  }
  ScopedStandardOutput(const ScopedStandardOutput&) = delete;
  ScopedStandardOutput& operator=(const ScopedStandardOutput&) = delete;

 private:
  int saved_;
};

// readAll reads the raw bytes of `fd` (its system handle: no text mode on the way in)
// until its writers are gone.
std::string readAll(int fd) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  for (int reads = 0;
       reads < 1000000 && ReadFile(handle, chunk, sizeof chunk, &got, nullptr) && got > 0;
       ++reads) {
    bytes.append(chunk, got);
  }
  return bytes;
}

// What a pipe as standard output receives: each LF as CR LF, every byte in order, from
// one write or several.
TEST(StandardOutput, LinesEndInCrLfAndEveryByteArrives) {
  std::string large;
  std::string largeOnTheWire;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(i % 90, 'x');
    large += line + "\n";
    largeOnTheWire += line + "\r\n";
  }
  struct Case {
    const char* tag;
    std::string written;
    std::string expected;
  };
  const Case kCases[] = {
      {"two lines", "a\nb\n", "a\r\nb\r\n"},
      {"no line end", "abc", "abc"},
      {"an empty line", "\n", "\r\n"},
      {"a CR of its own stays one", "a\rb\n", "a\rb\r\n"},
      {"about a megabyte", large, largeOnTheWire},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    int fds[2];
    ASSERT_EQ(0, _pipe(fds, 65536, _O_TEXT | _O_NOINHERIT));
    std::string received;
    std::thread reader([&] { received = readAll(fds[0]); });
    bool ok = false;
    {
      ScopedStandardOutput redirected(fds[1]);
      _close(fds[1]);  // the redirected descriptor 1 is the pipe's one writer now
      ok = standardOutputWrite(c.written.data(), c.written.size());
    }
    reader.join();
    _close(fds[0]);
    EXPECT_TRUE(ok) << getLastErrorCode();
    EXPECT_EQ(c.expected.size(), received.size());
    EXPECT_TRUE(c.expected == received);
  }
}

// A file as standard output holds the CR LF line ends too.
TEST(StandardOutput, AFileHoldsCrLfLineEnds) {
  testsupport::TempFile file("output", "");
  int fd = _open(file.path().c_str(), _O_WRONLY | _O_TRUNC | _O_TEXT);
  ASSERT_NE(-1, fd);
  {
    ScopedStandardOutput redirected(fd);
    ASSERT_TRUE(standardOutputWrite("one\ntwo\n", 8)) << getLastErrorCode();
    EXPECT_FALSE(standardOutputIsTerminal());
  }
  _close(fd);
  std::FILE* in = std::fopen(file.path().c_str(), "rb");
  ASSERT_NE(nullptr, in);
  char bytes[32] = {};
  size_t got = std::fread(bytes, 1, sizeof bytes, in);
  std::fclose(in);
  EXPECT_EQ("one\r\ntwo\r\n", std::string(bytes, got));
}

// Output that cannot be written fails with the system's code: a pipe whose reader has
// gone (ERROR_NO_DATA on Windows; Wine also gives ERROR_PIPE_NOT_CONNECTED, and
// ERROR_BROKEN_PIPE is the same case), or a descriptor that is not open.
TEST(StandardOutput, LastingFailuresAreReported) {
  int fds[2];
  ASSERT_EQ(0, _pipe(fds, 4096, _O_TEXT | _O_NOINHERIT));
  _close(fds[0]);  // no reader
  {
    ScopedStandardOutput redirected(fds[1]);
    setLastErrorCode(0);
    EXPECT_FALSE(standardOutputWrite("lost\n", 5));
    uint32_t code = getLastErrorCode();
    EXPECT_TRUE(code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE ||
                code == ERROR_PIPE_NOT_CONNECTED)
        << code;
    EXPECT_FALSE(standardOutputIsTerminal());
  }
  _close(fds[1]);
  {
    int unused = _dup(1);
    ASSERT_NE(-1, unused);
    ScopedStandardOutput redirected(unused);
    _close(1);
    setLastErrorCode(0);
    EXPECT_FALSE(standardOutputWrite("lost\n", 5));
    EXPECT_EQ(static_cast<uint32_t>(ERROR_INVALID_HANDLE), getLastErrorCode());
    _close(unused);
  }
}

// The system's text of a code, on one line and without Windows' closing period, as
// strerror gives it on POSIX; a code without a text has one all the same.
TEST(ErrorCodeText, TheSystemsTextOnOneLine) {
  for (uint32_t code :
       {static_cast<uint32_t>(ERROR_FILE_NOT_FOUND), static_cast<uint32_t>(ERROR_NO_DATA),
        static_cast<uint32_t>(WSAECONNRESET)}) {
    SCOPED_TRACE(code);
    std::string text = errorCodeText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    EXPECT_NE('.', text.back());
    EXPECT_NE(' ', text.back());
    char system[512] = {};
    ASSERT_NE(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, system, sizeof system, nullptr));
    EXPECT_EQ(0, std::string(system).rfind(text, 0)) << system;
  }
  EXPECT_STREQ("Unknown error", errorCodeText(0x2FFFFFFFu));
}

// A write that fails for good ends the program with its status and one line on
// standard error that names the program and the system's code and text.
TEST(OutputDeathTest, AFailedWriteEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The code such a pipe gives here, for the line expected.
  int fds[2];
  ASSERT_EQ(0, _pipe(fds, 4096, _O_TEXT | _O_NOINHERIT));
  _close(fds[0]);
  uint32_t code = 0;
  {
    ScopedStandardOutput redirected(fds[1]);
    ASSERT_FALSE(standardOutputWrite("x", 1));
    code = getLastErrorCode();
  }
  // GoogleTest reads the child's standard error in text mode: its CR LF comes as LF.
  std::string line = outputFailureLine("harkel", code);
  EXPECT_EXIT(
      {
        _dup2(fds[1], 1);
        setOutputProgramName("harkel");
        printLine("lost");
        std::fputs("not reached\n", stderr);
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(kOutputFailureStatus), ::testing::Eq(line));
  _close(fds[1]);
}

}  // namespace
