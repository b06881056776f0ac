#include "platform/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/last_error.h"

namespace {

// waitWritable waits until `fd` takes bytes again (or has an error to report, which
// the next write then returns).
void waitWritable(int fd) {
  pollfd want{fd, POLLOUT, 0};
  while (poll(&want, 1, -1) < 0 && errno == EINTR) {
  }
}

// writeAll writes every byte or returns the errno value of the failure that ended it.
// Each turn writes bytes, waits for a non-blocking output, or fails.
int writeAll(int fd, const void* data, size_t size) {
  const auto* next = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, next, size);
    if (n > 0) {
      next += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return EIO;  // nothing taken and no reason given: not worth waiting for
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitWritable(fd);
      continue;
    }
    return errno;
  }
  return 0;
}

// The two forms of strerror_r: the XSI one returns a status and fills the buffer, the
// GNU one returns the text (which may or may not be the buffer).
[[maybe_unused]] const char* describedBy(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* describedBy(const char* text, const char*) {
  return text;
}

}  // namespace

bool standardOutputWrite(const void* data, size_t size) {
  int error = writeAll(STDOUT_FILENO, data, size);
  if (error != 0) {
    setLastErrorCode(static_cast<uint32_t>(error));
    return false;
  }
  return true;
}

bool standardOutputAppendTo(const char* path) {
  if (path == nullptr || *path == '\0') {
    setLastErrorCode(EINVAL);
    return false;
  }
  // Each folder on the way, from the top; one that exists already is passed over. Why the
  // last of them could not be made is the reason to give should the open then find no
  // folder.
  int folderError = 0;
  try {
    std::string folder(path);
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
      folder[at] = '\0';
      if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        folderError = errno;
      }
      folder[at] = '/';
    }
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return false;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    int error = errno;
    setLastErrorCode(
        static_cast<uint32_t>(error == ENOENT && folderError != 0 ? folderError : error));
    return false;
  }
  if (fd != STDOUT_FILENO) {
    int moved = dup2(fd, STDOUT_FILENO);
    int error = errno;
    close(fd);
    if (moved < 0) {
      setLastErrorCode(static_cast<uint32_t>(error));
      return false;
    }
  }
  return true;
}

void standardOutputReportSizeLimit() {
  signal(SIGXFSZ, SIG_IGN);
}

bool standardErrorToOutput() {
  if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
    setLastErrorCode(static_cast<uint32_t>(errno));
    return false;
  }
  return true;
}

bool standardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool standardInputIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

void standardErrorWrite(const void* data, size_t size) {
  static_cast<void>(writeAll(STDERR_FILENO, data, size));
}

const char* errorCodeText(uint32_t code) {
  thread_local char buffer[256];
  buffer[0] = '\0';
  return describedBy(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
}
