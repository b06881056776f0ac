#include "test_system.h"

#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

bool refuseIpv6Sockets() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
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
