// Pieces every unit test may share: environment variables and temporary files that
// are put back at the end of a scope, bounds on waits, and skips for want of a
// prerequisite that scripts/test turns into failures. Portable: what differs between
// systems is in tests/support/test_system.h, one implementation per system.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/events.h"
#include "tests/support/test_system.h"

namespace testsupport {

// ScopedEnvironment sets an environment variable (or, for a null value, unsets it) for
// the scope's length, and then puts back what was there before. (Where the system keeps
// no empty variable, testsys::kEnvironmentKeepsEmptyValues false, "" unsets it.)
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) {
      old_ = old;
    }
    testsys::setEnvironment(name, value);
  }
  ScopedEnvironment(const char* name, const std::string& value)
      : ScopedEnvironment(name, value.c_str()) {}
  ~ScopedEnvironment() { testsys::setEnvironment(name_.c_str(), had_ ? old_.c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// TempFile writes `bytes` to a file of this process's own in the test's temporary
// folder and removes it at the end of the scope.
class TempFile {
 public:
  TempFile(std::string_view tag, std::string_view bytes) {
    path_ = testing::TempDir() + "pellamy_test_" + testsys::processTag() + "_" + std::string(tag) +
            ".reg";
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path_;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Watchdog calls `onExpiry` once, from a thread of its own, when it is still armed
// `limit` after it was made; leaving its scope disarms it. It bounds a wait that a
// fault would make endless: `onExpiry` ends the wait (sets what it waits for, say),
// and fired() tells the test that it had to.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> onExpiry)
      : onExpiry_(std::move(onExpiry)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, limit, [this] { return disarmed_; })) {
        fired_ = true;
        lock.unlock();
        onExpiry_();
      }
    });
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // disarm stops the watch (waiting for an expiry already under way to finish).
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::function<void()> onExpiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// exitAfter is an expiry for a Watchdog where nothing else can end the wait: it says
// what hung and ends the test's process with a failure.
inline std::function<void()> exitAfter(const char* what) {
  return [what] {
    std::fprintf(stderr, "%s did not end within the watchdog's limit\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  };
}

// waitSet waits until `event` is set, for at most `limit`; false when the time ran
// out first. A wait as the programs make it, only bounded: the second event of the
// wait is set by a watchdog.
inline bool waitSet(EventHandle event, std::chrono::milliseconds limit) {
  EventHandle expired = eventCreate();
  if (event == nullptr || expired == nullptr) {
    return false;
  }
  Watchdog watchdog(limit, [expired] { eventSet(expired); });
  uint32_t which = 9;
  bool waited = eventWaitFirstOfTwo(event, expired, &which);
  return waited && which == 0;
}

// waitUntil polls `done` every millisecond until it holds, for at most `limit`; false
// when the time ran out first. A wait for what another thread or the system does, which
// a fault would make endless.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// prerequisitesRequired says whether a missing prerequisite fails the test instead of
// skipping it: scripts/test sets PELLAMY_REQUIRE_PREREQUISITES, since a test that it
// skips would pass while checking nothing.
inline bool prerequisitesRequired() {
  const char* value = std::getenv("PELLAMY_REQUIRE_PREREQUISITES");
  return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

// rowRuns says whether a row of a table can run here, where `condition` tells; a row
// that cannot is left out with `reason` printed, or fails when prerequisites are
// required. Use as `if (!rowRuns(haveIt, "reason")) { continue; }`.
inline bool rowRuns(bool condition, const char* reason) {
  if (condition) {
    return true;
  }
  if (prerequisitesRequired()) {
    ADD_FAILURE() << "missing prerequisite (PELLAMY_REQUIRE_PREREQUISITES is set): " << reason;
  } else {
    std::printf("[ ROW LEFT OUT ] %s\n", reason);
  }
  return false;
}

}  // namespace testsupport

// PELLAMY_REQUIRE(condition, reason): the test goes on only when `condition` holds.
// Otherwise it is skipped with `reason` (anything a gtest message takes, `<<` joined),
// or fails with it when prerequisites are required.
#define PELLAMY_REQUIRE(condition, reason)                                                   \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      if (::testsupport::prerequisitesRequired()) {                                          \
        FAIL() << "missing prerequisite (PELLAMY_REQUIRE_PREREQUISITES is set): " << reason; \
      }                                                                                      \
      GTEST_SKIP() << reason;                                                                \
    }                                                                                        \
  } while (0)
