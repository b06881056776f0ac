// What the tests need of the system beyond the platform interface: environment
// variables, temporary names, the host name, input streams, thread states and registry
// fixtures. One implementation per system (posix/test_system.cpp,
// windows/test_system.cpp), picked by the CMake files; no system header here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsys {

// setEnvironment sets the variable `name` to `value`, or removes it when `value` is
// null. getenv sees the change.
void setEnvironment(const char* name, const char* value);

// Whether a variable can hold the empty text; where it cannot (Windows), setting it
// to "" removes it.
extern const bool kEnvironmentKeepsEmptyValues;

// runningUnderWine says whether this is a Windows program running under Wine, whose
// sockets differ from Windows' where a test says so.
bool runningUnderWine();

// processTag is a text unique to this process among those running, for file names.
std::string processTag();

// hostName is the name readComputerName gives when PELLAMY_COMPUTERNAME is not set.
std::string hostName();

// openInput returns a stream that reads `bytes` and then ends, or null. The caller
// closes it with fclose.
std::FILE* openInput(const std::string& bytes);

// openEndedPipe returns the reading end of a pipe whose writer wrote `bytes` and has
// gone, or null. The caller closes it with fclose.
std::FILE* openEndedPipe(const std::string& bytes);

// refuseIpv6Sockets makes every later IPv6 socket of this process fail to open, as on
// a machine without IPv6 (POSIX: EAFNOSUPPORT from socket(), through a seccomp filter on
// Linux; Windows: WSAEAFNOSUPPORT from WSASocketW, through this program's import
// table). For good: only in a process of its own, a death test's. False when it cannot.
bool refuseIpv6Sockets();

// failAllocations makes every allocation of the shared allocator on the calling thread
// fail (kErrorNoMemory) while `fail` holds, and not after failAllocations(false). POSIX:
// in a program linked with -Wl,--wrap=calloc and support/posix/fail_allocations.cpp,
// which defines it; Windows: false, the process heap cannot be made to fail.
bool failAllocations(bool fail);

// ThreadTag names a thread of this process to threadBlocked.
using ThreadTag = uint64_t;
ThreadTag currentThread();

// Whether a thread is asleep in a wait, as the system shows it.
enum class Blocked { kYes, kNo, kUnknown };
Blocked threadBlocked(ThreadTag thread);

// threadSleepsIn says whether `thread` sleeps in a function of the system's whose name
// holds `where` ("epoll" for a thread in epoll_wait); false when it does not, or when
// that cannot be told (POSIX: /proc/self/task/TID/wchan; Windows: never).
bool threadSleepsIn(ThreadTag thread, const char* where);

// threadNamed is the thread of this process that bears `name` (threadSetName), 0 when
// none does or threads cannot be told by their names (Windows).
ThreadTag threadNamed(const char* name);

// threadSwitches is the number of times `thread` was switched out, of its own accord
// or not, so far; UINT64_MAX when it cannot be read (Windows).
uint64_t threadSwitches(ThreadTag thread);

// WriteCapture puts in the place of standard output, for the life of the object, a
// channel that keeps the bounds of the writes made to it: writes() returns each write
// made since the last call, in order, one text a write. POSIX: a socket pair of
// sequenced packets, read without waiting; Windows: ok() is false, as the C runtime's
// text mode cuts and joins the writes it is given.
class WriteCapture {
 public:
  WriteCapture();
  ~WriteCapture();
  WriteCapture(const WriteCapture&) = delete;
  WriteCapture& operator=(const WriteCapture&) = delete;

  bool ok() const { return reader_ >= 0; }
  std::vector<std::string> writes();

 private:
  intptr_t reader_ = -1;
  intptr_t saved_ = -1;
};

// RegistryFixture makes HKEY_LOCAL_MACHINE hold the keys of the registry export file at
// `path` for the life of the object, and nothing else under the keys the tests use
// (the product's, the SNMP service's, Software\Test). A path that names no file gives a
// registry without them. POSIX: PELLAMY_REGISTRY names the file. Windows: the keys are
// deleted and the file is imported with `regedit /S`; they are deleted again at the end.
class RegistryFixture {
 public:
  explicit RegistryFixture(const std::string& path);
  ~RegistryFixture();
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  // ok says whether the registry was set up.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool hadOld_ = false;
  std::string old_;
};

}  // namespace testsys
