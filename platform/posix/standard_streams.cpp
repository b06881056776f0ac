#include "platform/standard_streams.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
