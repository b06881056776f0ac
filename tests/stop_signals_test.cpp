// The orderly stop: the first stop calls the program's handler on a thread of the
// platform's and lets the program finish, a second ends the process at once. Each case
// runs in a child process (a death test), which the stop ends.
#include "platform/stop_signals.h"

#include "platform/last_error.h"
#include "platform/threads.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// say writes `text` to standard error at once: the proof that the child got that far.
void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(ignored);
}

// The handler's part in each case: it says where it runs and that it ran.
pthread_t mainThread;
std::atomic<bool> handled{false};

void noteStop() {
  say(pthread_equal(pthread_self(), mainThread) ? "handler on the main thread\n" : "handler\n");
  handled.store(true);
}

// A handler that is still winding down when the next stop comes.
void noteStopAndHang() {
  noteStop();
  sleepMilliseconds(20000);
  say("handler done\n");
}

// waitHandled waits, bounded, for the handler to have run; false if it did not.
bool waitHandled() {
  return testsupport::waitUntil([] { return handled.load(); }, std::chrono::seconds(10));
}

class StopSignalsDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mainThread = pthread_self();
  }
};

// The first stop does not end the process: the handler runs on another thread, the
// program goes on, and stopSignalsEnd ends it with that stop's own status.
TEST_F(StopSignalsDeathTest, TheFirstStopCallsTheHandlerAndTheProgramEndsIt) {
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(stop);
    EXPECT_EXIT(
        {
          ASSERT_TRUE(stopSignalsCatch(noteStop));
          kill(getpid(), stop);
          if (!waitHandled()) {
            say("no handler\n");
          }
          say("went on\n");
          stopSignalsEnd();
        },
        testing::KilledBySignal(stop), "^handler\nwent on\n$");
  }
}

// A second stop ends the process at once with its own status, even while the handler
// of the first is still at work.
TEST_F(StopSignalsDeathTest, ASecondStopEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(stopSignalsCatch(noteStopAndHang));
        kill(getpid(), SIGINT);
        if (!waitHandled()) {
          say("no handler\n");
        }
        kill(getpid(), SIGHUP);
        sleepMilliseconds(20000);
        say("not ended\n");
        std::_Exit(3);
      },
      testing::KilledBySignal(SIGHUP), "^handler\n$");
}

// stopSignalsBegin goes the way a stop from outside goes, from any thread, a worker's
// (which takes no signal) included; its kind gives the status.
TEST_F(StopSignalsDeathTest, ABegunStopIsAsTheSignal) {
  const struct {
    StopKind kind;
    int signal;
  } kinds[] = {
      {StopKind::kTerminate, SIGTERM}, {StopKind::kInterrupt, SIGINT}, {StopKind::kHangUp, SIGHUP}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.signal);
    EXPECT_EXIT(
        {
          ASSERT_TRUE(stopSignalsCatch(noteStop));
          StopKind kind = k.kind;
          ASSERT_TRUE(threadStartWorker([kind] { stopSignalsBegin(kind); }));
          if (!waitHandled()) {
            say("no handler\n");
          }
          stopSignalsEnd();
        },
        testing::KilledBySignal(k.signal), "^handler\n$");
  }
  // Without the stops caught it ends the process as the signal would.
  EXPECT_EXIT(
      {
        stopSignalsBegin(StopKind::kInterrupt);
        sleepMilliseconds(20000);
        say("not ended\n");
        std::_Exit(3);
      },
      testing::KilledBySignal(SIGINT), "^$");
}

// stopSignalsEnd before any stop ends the process as SIGTERM would.
TEST_F(StopSignalsDeathTest, AnEndWithoutAStopIsATermination) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(stopSignalsCatch(noteStop));
        stopSignalsEnd();
      },
      testing::KilledBySignal(SIGTERM), "^$");
}

// The stops are caught once per process, with a handler.
TEST_F(StopSignalsDeathTest, CaughtOnceWithAHandler) {
  EXPECT_EXIT(
      {
        setLastErrorCode(0);
        if (stopSignalsCatch(nullptr) || getLastErrorCode() != kErrorInvalidArgument) {
          say("a null handler was taken\n");
        }
        ASSERT_TRUE(stopSignalsCatch(noteStop));
        setLastErrorCode(0);
        if (stopSignalsCatch(noteStopAndHang) || getLastErrorCode() != kErrorInvalidArgument) {
          say("caught twice\n");
        }
        kill(getpid(), SIGTERM);
        if (!waitHandled()) {
          say("no handler\n");
        }
        stopSignalsEnd();
      },
      testing::KilledBySignal(SIGTERM), "^handler\n$");
}

// The platform's workers (the trap receiver, the handler's own thread) take no stop,
// which reaches a thread of the program instead, but a fault of their own reaches its
// handler.
TEST_F(StopSignalsDeathTest, AWorkerTakesItsFaultsButNoStop) {
  EXPECT_EXIT(
      {
        struct sigaction caught {};
        caught.sa_handler = [](int) {
          say("fault caught\n");
          std::_Exit(3);
        };
        sigaction(SIGFPE, &caught, nullptr);
        ASSERT_TRUE(threadStartWorker([] {
          sigset_t mask;
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          if (sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGUSR1) == 1) {
            say("stops blocked\n");
          }
          raise(SIGFPE);
          say("fault left pending\n");
          std::_Exit(0);
        }));
        sleepMilliseconds(20000);
        std::_Exit(4);
      },
      testing::ExitedWithCode(3), "^stops blocked\nfault caught\n$");
}

// A stop ignored when the process started (nohup, a background job) stays ignored, sent
// from outside or begun from within.
TEST_F(StopSignalsDeathTest, IgnoredStopsStayIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        ASSERT_TRUE(stopSignalsCatch(noteStop));
        kill(getpid(), SIGHUP);
        stopSignalsBegin(StopKind::kHangUp);
        sleepMilliseconds(200);
        say(handled.load() ? "handled\n" : "still running\n");
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "^still running\n$");
}

}  // namespace
