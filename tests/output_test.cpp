// Standard output: the platform's writes that go on through delays and report lasting
// failures, and the programs' buffer, which ends the program on such a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent/common/output.h"
#include "platform/last_error.h"
#include "platform/standard_streams.h"
#include "tests/test_support.h"

namespace {

// Puts `fd` in the place of standard output for the life of the object.
class ScopedStandardOutput {
 public:
  explicit ScopedStandardOutput(int fd) : saved_(dup(STDOUT_FILENO)) {
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~ScopedStandardOutput() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  ScopedStandardOutput(const ScopedStandardOutput&) = delete;
  ScopedStandardOutput& operator=(const ScopedStandardOutput&) = delete;

 private:
  int saved_;
};

// waitAsleep waits, for at most ten seconds, until the thread `tid` sleeps.
bool waitAsleep(const std::atomic<testsys::ThreadTag>& tid) {
  return testsupport::waitUntil(
      [&] {
        return tid.load() != 0 && testsys::threadBlocked(tid.load()) == testsys::Blocked::kYes;
      },
      std::chrono::seconds(10));
}

std::atomic<int> interruptions{0};

void countInterruption(int) {
  interruptions++;
}

// fillPipe writes into `fd` until the pipe is full and returns the bytes written.
std::string fillPipe(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string written;
  std::string chunk(4096, 'f');
  for (;;) {
    ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      break;
    }
    written.append(chunk, 0, static_cast<size_t>(n));
  }
  fcntl(fd, F_SETFL, flags);
  return written;
}

// A full pipe as standard output, drained only once the writer sleeps: every byte
// arrives, in order, through a blocking write, a non-blocking one (EAGAIN) and one
// interrupted by signals without SA_RESTART (EINTR). A writer that still waits once the
// pipe is drained loses its reader, which ends the wait (EPIPE, SIGPIPE ignored), and
// the test fails instead of hanging.
TEST(StandardOutput, WritesEverythingThroughDelays) {
  struct DelayCase {
    const char* tag;
    bool nonBlocking;
    int signals;  // sent to the sleeping writer before the pipe is drained
  };
  const DelayCase kCases[] = {
      {"blocking, full", false, 0},
      {"non-blocking, full", true, 0},
      {"blocking, full, interrupted", false, 5},
  };
  struct sigaction counting {};
  counting.sa_handler = countInterruption;  // no SA_RESTART: the write fails with EINTR
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &counting, &before));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction pipeBefore {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &pipeBefore));

  for (const DelayCase& c : kCases) {
    SCOPED_TRACE(c.tag);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string expected = fillPipe(fds[1]);
    if (c.nonBlocking) {
      fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    }
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>('a' + i % 26);
    }
    expected += data;
    interruptions = 0;

    bool ok = false;
    std::atomic<bool> done{false};
    std::atomic<testsys::ThreadTag> tid{0};
    std::atomic<pthread_t> handle{};
    {
      ScopedStandardOutput redirect(fds[1]);
      std::thread writer([&] {
        handle = pthread_self();
        tid = testsys::currentThread();
        ok = standardOutputWrite(data.data(), data.size());
        done = true;
      });
      bool slept = waitAsleep(tid);
      for (int i = 0; slept && i < c.signals; ++i) {
        int seen = interruptions.load();
        pthread_kill(handle.load(), SIGUSR1);
        // Bounded: the handler runs, and the write goes back to sleep on the full pipe.
        testsupport::waitUntil([&] { return interruptions.load() != seen; },
                               std::chrono::seconds(10));
        slept = waitAsleep(tid);
      }
      // Bounded: until every byte came, or the writer gave up and the pipe is empty.
      std::string received;
      char buffer[65536];
      fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
          received.append(buffer, static_cast<size_t>(n));
        } else if (done.load()) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      bool finished = testsupport::waitUntil([&] { return done.load(); }, std::chrono::seconds(10));
      if (!finished) {
        close(fds[0]);
        fds[0] = -1;
      }
      writer.join();
      EXPECT_TRUE(finished) << "the writer still waited once the pipe was drained";
      EXPECT_TRUE(slept) << "the writer never slept on the full pipe";
      EXPECT_TRUE(received == expected) << "bytes lost or out of order";
    }
    EXPECT_TRUE(ok) << "failed with " << getLastErrorCode();
    EXPECT_EQ(c.signals, interruptions.load());
    if (fds[0] >= 0) {
      close(fds[0]);
    }
    close(fds[1]);
  }
  sigaction(SIGPIPE, &pipeBefore, nullptr);
  sigaction(SIGUSR1, &before, nullptr);
}

// Failures that do not pass are reported with the system's code and its description.
TEST(StandardOutput, LastingFailuresAreReported) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &before));

  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  close(pipeFds[0]);  // no reader
  int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct FailureCase {
    const char* tag;
    int fd;
    int error;
  };
  const FailureCase kCases[] = {
      {"/dev/full", full, ENOSPC},
      {"a pipe without a reader", pipeFds[1], EPIPE},
      {"a descriptor open for reading", readOnly, EBADF},
  };
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.tag);
    ASSERT_GE(c.fd, 0);
    bool ok = true;
    uint32_t code = 0;
    {
      ScopedStandardOutput redirect(c.fd);
      setLastErrorCode(0);
      ok = standardOutputWrite("report\n", 7);
      code = getLastErrorCode();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(static_cast<uint32_t>(c.error), code);
    EXPECT_STREQ(std::strerror(c.error), errorCodeText(code));
  }
  close(full);
  close(pipeFds[1]);
  close(readOnly);
  sigaction(SIGPIPE, &before, nullptr);
}

// What reaches a pipe as standard output, and when: nothing until a flush or the
// buffer's limit, then everything buffered in one piece.
TEST(Output, HandsTheBufferOnWholeAtAFlushOrItsLimit) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Room for all of it at once: the test reads only after each write.
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(4 * kOutputBufferLimit)),
            static_cast<int>(2 * kOutputBufferLimit));
  auto drain = [&] {
    std::string got;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  };
  const std::string kBig(kOutputBufferLimit, 'x');
  {
    ScopedStandardOutput redirect(fds[1]);
    flushOutput();
    printText("harkel: trap line\n");
    printText(".1.0 = INTEGER - 7\n");
    EXPECT_EQ("", drain());
    flushOutput();
    EXPECT_EQ("harkel: trap line\n.1.0 = INTEGER - 7\n", drain());
    printLine("a line");
    EXPECT_EQ("a line\n", drain());
    printText("start ");
    printText(kBig);  // past the limit: handed on without a flush
    EXPECT_EQ("start " + kBig, drain());
    flushOutput();
    EXPECT_EQ("", drain());
  }
  close(fds[0]);
  close(fds[1]);
}

// The console's two threads write without a lock of their own: each text comes out
// whole, and each thread's texts in their order.
TEST(Output, TextsOfTwoThreadsComeOutWhole) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  constexpr int kLines = 5000;
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  {
    ScopedStandardOutput redirect(fds[1]);
    auto writeLines = [](const char* label) {
      for (int i = 0; i < kLines; ++i) {
        printText(std::string(label) + std::to_string(i) + " " + std::string(i % 97, '.') + "\n");
        if (i % 10 == 0) {
          flushOutput();
        }
      }
    };
    std::thread watcher(writeLines, "TrapWatch|");
    writeLines("Walk     |");
    watcher.join();
    flushOutput();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  int next[2] = {0, 0};
  size_t at = 0;
  while (at < received.size()) {
    size_t end = received.find('\n', at);
    ASSERT_NE(std::string::npos, end) << "a cut last line";
    std::string line = received.substr(at, end - at);
    at = end + 1;
    int which = line.rfind("TrapWatch|", 0) == 0 ? 0 : 1;
    int& expected = next[which];
    ASSERT_EQ(std::string(which == 0 ? "TrapWatch|" : "Walk     |") + std::to_string(expected) +
                  " " + std::string(expected % 97, '.'),
              line);
    expected++;
  }
  EXPECT_EQ(kLines, next[0]);
  EXPECT_EQ(kLines, next[1]);
}

// A failed write ends the program at once with status 1 and one line on standard
// error, whichever thread wrote and whatever made the buffer go out.
TEST(OutputDeathTest, AFailedWriteEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kLine =
      "^output_test: cannot write to standard output: No space left on device \\(28\\)\n$";
  auto toFull = [] {
    int full = open("/dev/full", O_WRONLY);
    dup2(full, STDOUT_FILENO);
    setOutputProgramName("output_test");
  };
  EXPECT_EXIT(
      {
        toFull();
        printLine("Setup    |Community name is ********");
        std::_Exit(0);
      },
      testing::ExitedWithCode(kOutputFailureStatus), kLine);
  EXPECT_EXIT(
      {
        toFull();
        printText("harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP\n");
        flushOutput();
        std::_Exit(0);
      },
      testing::ExitedWithCode(kOutputFailureStatus), kLine);
  EXPECT_EXIT(
      {
        toFull();
        printText(std::string(kOutputBufferLimit, 'x'));
        std::_Exit(0);
      },
      testing::ExitedWithCode(kOutputFailureStatus), kLine);
  EXPECT_EXIT(
      {
        toFull();
        std::thread watcher([] { printLine("TrapWatch|listening for traps..."); });
        watcher.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(kOutputFailureStatus), kLine);
}

TEST(Output, FailureLineNamesProgramErrorAndCode) {
  EXPECT_EQ("harkel: cannot write to standard output: " + std::string(std::strerror(EPIPE)) + " (" +
                std::to_string(EPIPE) + ")\n",
            outputFailureLine("harkel", EPIPE));
}

}  // namespace
