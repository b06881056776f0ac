/*
 * Implements the test helpers on Linux over process-wide state: the environment, descriptor 1, a
 * seccomp filter and the kernel's text files under /proc/self/task. A ThreadTag here is the
 * kernel's thread id, so the tag from currentThread or threadNamed is also the directory name that
 * the thread queries open. The two fixture classes save what they replace in the constructor and
 * put it back in the destructor, so nested ones must end in reverse order.
 */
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
#include <filesystem>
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
  // The zeroed array is one byte longer than the size passed on, so a cut name stays terminated
  // and a failed call gives "".
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::FILE* openInput(const std::string& bytes) {
  std::FILE* in = std::tmpfile();
  if (in == nullptr) {
    return nullptr;
  }
  // The seek back makes reading start at the first byte; a stream also needs it between writing
  // and reading.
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
  // Nothing reads yet, so `bytes` must fit the pipe's buffer or this write blocks. Closing the
  // writing end afterwards is what gives the reader its end of file.
  bool written = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fds[1]);
  std::FILE* in = written ? fdopen(fds[0], "r") : nullptr;
  // Once fdopen succeeds the stream owns the descriptor, so it is closed here only on failure.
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
  // Jump offsets count the instructions to skip. The architecture is checked first because call
  // numbers depend on it. For socket(AF_INET6, ...) all three comparisons match and the errno
  // return is reached; for AF_INET the last one skips 1, to the final allow.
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
  // Without no-new-privileges an unprivileged process may not install a filter. The filter binds
  // the calling thread and threads it starts later.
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
  // The name may itself hold ')', so the last one counts: in "42 (a) b) S 1" it is at 8 and the
  // state at 10.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    return Blocked::kUnknown;
  }
  return line[close + 2] == 'S' ? Blocked::kYes : Blocked::kNo;
}

bool threadSleepsIn(ThreadTag thread, const char* where) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
  std::string function;
  return threadBlocked(thread) == Blocked::kYes && std::getline(wchan, function) &&
         function.find(where) != std::string::npos;
}

ThreadTag threadNamed(const char* name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      return std::stoull(entry.path().filename().string());
    }
  }
  return 0;
}

uint64_t threadSwitches(ThreadTag thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  uint64_t switches = 0;
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    // Matches both the voluntary and the nonvoluntary line: 12 and 3 give 15. `found` tells a true
    // 0 from an unreadable file.
    if (line.find("ctxt_switches:") != std::string::npos) {
      switches += std::stoull(line.substr(line.find(':') + 1));
      found = true;
    }
  }
  return found ? switches : UINT64_MAX;
}

WriteCapture::WriteCapture() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return;
  }
  // Room for every write a test makes before it reads them.
  int room = 8 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // Text buffered before the swap must go to the old output, not into the capture.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  reader_ = fds[0];
}

WriteCapture::~WriteCapture() {
  if (reader_ < 0) {
    return;
  }
  dup2(static_cast<int>(saved_), STDOUT_FILENO);
  close(static_cast<int>(saved_));
  close(static_cast<int>(reader_));
}

// Sees only what has reached the descriptor, so stdio text must be flushed first. A write longer
// than the buffer comes back cut.
std::vector<std::string> WriteCapture::writes() {
  std::vector<std::string> got;
  std::string packet(1 << 20, '\0');
  for (;;) {
    ssize_t n = recv(static_cast<int>(reader_), packet.data(), packet.size(), MSG_DONTWAIT);
    if (n <= 0) {
      return got;
    }
    got.emplace_back(packet.data(), static_cast<size_t>(n));
  }
}

RegistryFixture::RegistryFixture(const std::string& path) {
  const char* old = std::getenv("PELLAMY_REGISTRY");
  // The old value is copied before the variable changes, and `hadOld_` keeps an empty value apart
  // from an unset one.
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
