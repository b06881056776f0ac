// A console's control events on Windows: the stops (Ctrl-C, close, logoff, shutdown)
// deferred around work that must not be cut, and Ctrl-Break as the status request.
//
// An event is delivered here as the system delivers it: a new thread of the process
// runs kernelbase's CtrlRoutine, which calls the registered handlers, the last
// registered first, and then the default one, which ends the process. The cases that end
// the process run in a child process (a death test).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"
#include "platform/status_request.h"
#include "platform/stop_signals.h"

namespace {

// deliver starts the delivery of the control event `event` and returns the thread that
// runs it, null when it cannot start.
HANDLE deliver(DWORD event) {
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) {
    return nullptr;
  }
  return CreateThread(nullptr, 0, routine, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)),
                      0, nullptr);
}

// say writes `text` to standard error at once, untranslated: the proof that the child
// got that far.
void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

// A delivery whose handler returns ends within this; one that is held does not.
constexpr DWORD kDeliveredMs = 10000;
// How long a held delivery must stay held before the work goes on, far past the
// moment its thread reaches the handler.
constexpr DWORD kHeldMs = 2000;

const DWORD kStops[] = {CTRL_C_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};

class StopSignalsDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The status the system's default handler ends a process with on a stop
    // (STATUS_CONTROL_C_EXIT on Windows, 0 under Wine): each stop below must end the
    // process with it, as the stop would without the handler.
    EXPECT_EXIT(
        {
          HANDLE delivery = deliver(CTRL_C_EVENT);
          WaitForSingleObject(delivery, kDeliveredMs);
          say("not stopped\n");
          std::_Exit(9);
        },
        [this](int status) {
          byDefault_ = status;
          return status != 9;
        },
        "^$");
  }

  // endedAsStopped says whether a child's status is the one the stop gives by default.
  auto endedAsStopped() const {
    return [status = byDefault_](int got) { return got == status; };
  }

  int byDefault_ = -1;
};

// A stop within a pair lets the work finish and ends the process at its end, as the stop
// ends it; outside a pair it ends the process at once. The handler holds the delivery
// meanwhile: Windows ends the process once the handler of a close, logoff or shutdown
// returns.
TEST_F(StopSignalsDeathTest, AStopWaitsForTheWorkInHand) {
  for (DWORD stop : kStops) {
    SCOPED_TRACE(stop);
    if (stop == CTRL_C_EVENT || stop == CTRL_CLOSE_EVENT) {
      EXPECT_EXIT(
          {
            ASSERT_TRUE(stopSignalsCatch());
            stopSignalsDefer();
            HANDLE delivery = deliver(stop);
            ASSERT_NE(nullptr, delivery);
            if (WaitForSingleObject(delivery, kHeldMs) != WAIT_TIMEOUT) {
              say("the delivery was not held\n");
            }
            say("work done\n");
            stopSignalsAllow();
            say("after the work\n");
            std::_Exit(9);
          },
          endedAsStopped(), "^work done\n$");
    }
    EXPECT_EXIT(
        {
          ASSERT_TRUE(stopSignalsCatch());
          stopSignalsDefer();
          stopSignalsAllow();
          HANDLE delivery = deliver(stop);
          WaitForSingleObject(delivery, kDeliveredMs);
          say("not stopped\n");
          std::_Exit(9);
        },
        endedAsStopped(), "^$");
  }
}

// Nested pairs: the stop takes effect at the outermost end; a second stop meanwhile
// changes nothing.
TEST_F(StopSignalsDeathTest, NestedPairsEndAtTheOutermost) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(stopSignalsCatch());
        stopSignalsDefer();
        stopSignalsDefer();
        WaitForSingleObject(deliver(CTRL_C_EVENT), kHeldMs);
        stopSignalsAllow();
        say("inner end\n");
        WaitForSingleObject(deliver(CTRL_CLOSE_EVENT), kHeldMs);
        say("second stop held\n");
        stopSignalsAllow();
        say("outer end\n");
        std::_Exit(9);
      },
      endedAsStopped(), "^inner end\nsecond stop held\n$");
}

// Ctrl-C ignored when the process started (SetConsoleCtrlHandler(NULL, TRUE), which a
// child inherits) stays ignored, within a pair and outside.
TEST(StopSignalsIgnoredDeathTest, IgnoredCtrlCStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(nullptr, TRUE);
        ASSERT_TRUE(stopSignalsCatch());
        WaitForSingleObject(deliver(CTRL_C_EVENT), kDeliveredMs);
        stopSignalsDefer();
        WaitForSingleObject(deliver(CTRL_C_EVENT), kDeliveredMs);
        stopSignalsAllow();
        say("still running\n");
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "^still running\n$");
}

// Ctrl-Break is no stop: with status requests listened for, it reaches their handler,
// even inside a pair, and the process goes on; a Ctrl-C after it still stops. The
// handlers are called the last registered first: either may be registered first.
TEST_F(StopSignalsDeathTest, CtrlBreakIsTheStatusRequestNotAStop) {
  for (bool stopsFirst : {true, false}) {
    SCOPED_TRACE(stopsFirst ? "stops caught first" : "status requests listened for first");
    EXPECT_EXIT(
        {
          if (stopsFirst) {
            ASSERT_TRUE(stopSignalsCatch());
          }
          ASSERT_TRUE(statusRequestListen([] { say("status\n"); }));
          if (!stopsFirst) {
            ASSERT_TRUE(stopSignalsCatch());
          }
          stopSignalsDefer();
          WaitForSingleObject(deliver(CTRL_BREAK_EVENT), kDeliveredMs);
          stopSignalsAllow();
          say("still running\n");
          WaitForSingleObject(deliver(CTRL_C_EVENT), kDeliveredMs);
          std::_Exit(9);
        },
        endedAsStopped(), "^status\nstill running\n$");
  }
}

// Before any listen, Ctrl-Break has the system's default effect: it ends the process.
TEST(StatusRequestDeathTest, BeforeTheListenCtrlBreakEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WaitForSingleObject(deliver(CTRL_BREAK_EVENT), kDeliveredMs);
        say("not ended\n");
        std::_Exit(9);
      },
      [](int status) { return status != 9; }, "^$");
}

std::atomic<int> calls{0};
std::atomic<int> running{0};
std::atomic<int> mostAtOnce{0};
std::atomic<DWORD> handlerThread{0};

void countRequest() {
  int now = ++running;
  for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
  }
  handlerThread = GetCurrentThreadId();
  Sleep(50);  // long enough for a second request to come while this one is served
  --running;
  ++calls;
}

// Each Ctrl-Break calls the handler once, on a thread other than the program's, one call
// at a time; the handler answers it, so the process goes on. The listen is once per
// process.
TEST(StatusRequest, EachCtrlBreakCallsTheHandlerOnceAtATime) {
  ASSERT_TRUE(statusRequestListen(countRequest));
  HANDLE deliveries[2] = {deliver(CTRL_BREAK_EVENT), deliver(CTRL_BREAK_EVENT)};
  ASSERT_NE(nullptr, deliveries[0]);
  ASSERT_NE(nullptr, deliveries[1]);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, deliveries, TRUE, kDeliveredMs));
  CloseHandle(deliveries[0]);
  CloseHandle(deliveries[1]);
  EXPECT_EQ(2, calls.load());
  EXPECT_EQ(1, mostAtOnce.load());
  EXPECT_NE(GetCurrentThreadId(), handlerThread.load());

  setLastErrorCode(0);
  EXPECT_FALSE(statusRequestListen(countRequest));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  setLastErrorCode(0);
  EXPECT_FALSE(statusRequestListen(nullptr));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
}

}  // namespace
