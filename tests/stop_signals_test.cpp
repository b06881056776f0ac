// Stops deferred around work that must not be cut. Each case runs in a child process
// (a death test), which the stop ends.
#include "platform/stop_signals.h"

#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// say writes `text` to standard error at once: the proof that the child got that far.
void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(ignored);
}

class StopSignalsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A stop within a pair lets the work finish and ends the process at its end, with the
// signal's own status; outside a pair it ends the process at once.
TEST_F(StopSignalsDeathTest, AStopWaitsForTheWorkInHand) {
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(stop);
    EXPECT_EXIT(
        {
          ASSERT_TRUE(stopSignalsCatch());
          stopSignalsDefer();
          raise(stop);
          say("work done\n");
          stopSignalsAllow();
          say("after the work\n");
          std::_Exit(0);
        },
        testing::KilledBySignal(stop), "^work done\n$");
    EXPECT_EXIT(
        {
          ASSERT_TRUE(stopSignalsCatch());
          stopSignalsDefer();
          stopSignalsAllow();
          raise(stop);
          say("not stopped\n");
          std::_Exit(0);
        },
        testing::KilledBySignal(stop), "^$");
  }
}

// Nested pairs: the stop takes effect at the outermost end; a second stop meanwhile
// changes nothing, and the first one's status is the process's.
TEST_F(StopSignalsDeathTest, NestedPairsEndAtTheOutermost) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(stopSignalsCatch());
        stopSignalsDefer();
        stopSignalsDefer();
        raise(SIGINT);
        stopSignalsAllow();
        say("inner end\n");
        raise(SIGTERM);
        stopSignalsAllow();
        say("outer end\n");
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGINT), "^inner end\n$");
}

// A stop that reaches another thread (the trap receiver's, say) while the work is in
// hand waits for the work too.
TEST_F(StopSignalsDeathTest, AStopOnAnotherThreadWaitsToo) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(stopSignalsCatch());
        stopSignalsDefer();
        std::thread receiver([] { pthread_kill(pthread_self(), SIGTERM); });
        receiver.join();
        say("work done\n");
        stopSignalsAllow();
        say("after the work\n");
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "^work done\n$");
}

// The platform's workers (the trap receiver, say) take no stop, which reaches a thread
// of the program instead, but a fault of their own reaches its handler.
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

// A stop ignored when the process started (nohup, a background job) stays ignored.
TEST_F(StopSignalsDeathTest, IgnoredStopsStayIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        ASSERT_TRUE(stopSignalsCatch());
        raise(SIGHUP);
        stopSignalsDefer();
        raise(SIGHUP);
        stopSignalsAllow();
        say("still running\n");
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "^still running\n$");
}

}  // namespace
