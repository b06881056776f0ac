#include "test_system.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/syscall.h>

namespace testsys {

const bool kEnvironmentKeepsEmptyValues = true;

void setEnvironment(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

bool runningUnderWine() {
  return false;
}

std::string processTag() {
  return std::to_string(getpid());
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::FILE* openInput(const std::string& bytes) {
  std::FILE* in = std::tmpfile();
  if (in == nullptr) {
    return nullptr;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), in) != bytes.size() ||
      std::fseek(in, 0, SEEK_SET) != 0) {
    std::fclose(in);
    return nullptr;
  }
  return in;
}

std::FILE* openEndedPipe(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) {
    return nullptr;
  }
  bool written = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fds[1]);
  std::FILE* in = written ? fdopen(fds[0], "r") : nullptr;
  if (in == nullptr) {
    close(fds[0]);
  }
  return in;
}

ThreadTag currentThread() {
  return static_cast<ThreadTag>(syscall(SYS_gettid));
}

// A thread is asleep when /proc shows it in state S; the state follows the command
// name, which is in parentheses.
Blocked threadBlocked(ThreadTag thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return Blocked::kUnknown;
  }
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    return Blocked::kUnknown;
  }
  return line[close + 2] == 'S' ? Blocked::kYes : Blocked::kNo;
}

RegistryFixture::RegistryFixture(const std::string& path) {
  const char* old = std::getenv("PELLAMY_REGISTRY");
  if (old != nullptr) {
    hadOld_ = true;
    old_ = old;
  }
  setEnvironment("PELLAMY_REGISTRY", path.c_str());
  ok_ = true;
}

RegistryFixture::~RegistryFixture() {
  setEnvironment("PELLAMY_REGISTRY", hadOld_ ? old_.c_str() : nullptr);
}

}  // namespace testsys
