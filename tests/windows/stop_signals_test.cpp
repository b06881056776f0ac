// A console's control events on Windows: the stops (Ctrl-C, close, logoff, shutdown),
// whose first calls the program's handler and whose second ends the process, and
// Ctrl-Break as the status request.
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
#include "tests/test_support.h"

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

  // endedByControlC says whether a child's status is STATUS_CONTROL_C_EXIT, which a
  // program whose stop was not held ends with itself (Windows' default handler's).
  static auto endedByControlC() {
    return [](int got) { return static_cast<DWORD>(got) == STATUS_CONTROL_C_EXIT; };
  }

  int byDefault_ = -1;
};

// The handler's part in each case: it says that it ran, on a thread other than the
// program's, and may hang there as a program still winding down would.
std::atomic<DWORD> mainThread{0};
std::atomic<bool> handled{false};

void noteStop() {
  say(GetCurrentThreadId() == mainThread.load() ? "handler on the main thread\n" : "handler\n");
  handled.store(true);
}

void noteStopAndHang() {
  noteStop();
  Sleep(20000);
  say("handler done\n");
}

// waitHandled waits, bounded, for the handler to have run; false if it did not.
bool waitHandled() {
  return testsupport::waitUntil([] { return handled.load(); }, std::chrono::seconds(10));
}

// The first stop of each kind does not end the process: the handler runs, the program
// goes on while the delivery is held (Windows would end the process once the handler
// of a close, logoff or shutdown returns), and stopSignalsEnd ends it as the stop would
// have ended it.
TEST_F(StopSignalsDeathTest, TheFirstStopCallsTheHandlerAndTheProgramEndsIt) {
  for (DWORD stop : kStops) {
    SCOPED_TRACE(stop);
    // Ctrl-C is answered at once and the program ends itself; any other stop is held.
    const bool held = stop != CTRL_C_EVENT;
    auto endedAsThisStop = [held, byDefault = byDefault_](int status) {
      return held ? status == byDefault : static_cast<DWORD>(status) == STATUS_CONTROL_C_EXIT;
    };
    EXPECT_EXIT(
        {
          mainThread = GetCurrentThreadId();
          ASSERT_TRUE(stopSignalsCatch(noteStop));
          HANDLE delivery = deliver(stop);
          ASSERT_NE(nullptr, delivery);
          if (!waitHandled()) {
            say("no handler\n");
          }
          bool running =
              WaitForSingleObject(delivery, held ? kHeldMs : kDeliveredMs) == WAIT_TIMEOUT;
          if (running != held) {
            say(held ? "the delivery was not held\n" : "the delivery was held\n");
          }
          say("went on\n");
          stopSignalsEnd();
        },
        endedAsThisStop, "^handler\nwent on\n$");
  }
}

// A second stop ends the process at once, even while the handler of the first is still
// at work. (After a close, logoff or shutdown, whose delivery is held, the system holds
// up any further event; it ends the process itself a few seconds later.)
TEST_F(StopSignalsDeathTest, ASecondStopEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        mainThread = GetCurrentThreadId();
        ASSERT_TRUE(stopSignalsCatch(noteStopAndHang));
        deliver(CTRL_C_EVENT);
        if (!waitHandled()) {
          say("no handler\n");
        }
        WaitForSingleObject(deliver(CTRL_CLOSE_EVENT), kDeliveredMs);
        say("not ended\n");
        std::_Exit(9);
      },
      endedAsStopped(), "^handler\n$");
}

// stopSignalsBegin, as the stop of a Windows service will call it, goes the same way:
// the handler, then the end with the status of a stop (no delivery to hold here, so
// stopSignalsEnd gives it itself). Without the stops caught it ends the process at once.
TEST_F(StopSignalsDeathTest, ABegunStopIsAsAConsoleStop) {
  auto stopStatus = endedByControlC();
  EXPECT_EXIT(
      {
        mainThread = GetCurrentThreadId();
        ASSERT_TRUE(stopSignalsCatch(noteStop));
        stopSignalsBegin(StopKind::kTerminate);
        if (!waitHandled()) {
          say("no handler\n");
        }
        say("went on\n");
        stopSignalsEnd();
      },
      stopStatus, "^handler\nwent on\n$");
  EXPECT_EXIT(
      {
        stopSignalsBegin(StopKind::kInterrupt);
        say("not ended\n");
        std::_Exit(9);
      },
      stopStatus, "^$");
}

// Ctrl-C ignored when the process started (SetConsoleCtrlHandler(NULL, TRUE), which a
// child inherits) stays ignored.
TEST(StopSignalsIgnoredDeathTest, IgnoredCtrlCStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(nullptr, TRUE);
        ASSERT_TRUE(stopSignalsCatch(noteStop));
        WaitForSingleObject(deliver(CTRL_C_EVENT), kDeliveredMs);
        say(handled.load() ? "handled\n" : "still running\n");
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "^still running\n$");
}

// Ctrl-Break is no stop: with status requests listened for, it reaches their handler
// and the process goes on; a Ctrl-C after it still stops. The handlers are called the
// last registered first: either may be registered first.
TEST_F(StopSignalsDeathTest, CtrlBreakIsTheStatusRequestNotAStop) {
  for (bool stopsFirst : {true, false}) {
    SCOPED_TRACE(stopsFirst ? "stops caught first" : "status requests listened for first");
    EXPECT_EXIT(
        {
          if (stopsFirst) {
            ASSERT_TRUE(stopSignalsCatch(noteStop));
          }
          ASSERT_TRUE(statusRequestListen([] { say("status\n"); }));
          if (!stopsFirst) {
            ASSERT_TRUE(stopSignalsCatch(noteStop));
          }
          WaitForSingleObject(deliver(CTRL_BREAK_EVENT), kDeliveredMs);
          say(handled.load() ? "handled\n" : "still running\n");
          deliver(CTRL_C_EVENT);
          if (waitHandled()) {
            stopSignalsEnd();
          }
          std::_Exit(9);
        },
        endedByControlC(), "^status\nstill running\nhandler\n$");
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
