// Standard output and standard error through the C runtime's descriptors 1 and 2, in
// their text mode (the default): every LF goes out as CR LF, as Windows programs write
// lines. A descriptor, not the Win32 handle, so that a redirection of the descriptor
// (_dup2, as a test's capture does) is followed.
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/last_error.h"
#include "service_hooks.h"

namespace {

// The largest piece one _write takes; its count is an unsigned int.
constexpr size_t kLargestWrite = 1u << 30;

// failureCode is the Win32 code of the _write that just failed: the C runtime keeps the
// system's own in _doserrno (ERROR_NO_DATA or ERROR_BROKEN_PIPE for a pipe whose reader
// has gone, ERROR_DISK_FULL, ...); a descriptor that is not open has none.
uint32_t failureCode() {
  unsigned long code = _doserrno;
  if (code != 0) {
    return static_cast<uint32_t>(code);
  }
  return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
}

// writeAll writes every byte to descriptor `fd` or returns the Win32 code of the
// failure that ended it. A write that took part of the bytes goes on with the rest.
// There is no interrupted write to try again on Windows, and no non-blocking console
// or file; a pipe made non-blocking (PIPE_NOWAIT, kept for LAN Manager) that takes
// nothing counts as failed, as a write of nothing does on POSIX.
uint32_t writeAll(int fd, const void* data, size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    unsigned piece = static_cast<unsigned>(std::min(size, kLargestWrite));
    _doserrno = 0;
    errno = 0;
    int n = _write(fd, next, piece);
    if (n > 0) {
      next += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return ERROR_WRITE_FAULT;
    }
    return failureCode();
  }
  return 0;
}

// isConsole says whether descriptor `fd` is a console, not only a character device:
// NUL is one too.
bool isConsole(int fd) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
         GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool standardOutputWrite(const void* data, size_t size) {
  serviceKeepOutput(data, size);
  uint32_t error = writeAll(1, data, size);
  if (error != 0) {
    setLastErrorCode(error);
    return false;
  }
  return true;
}

bool standardOutputAppendTo(const char* path) {
  if (path == nullptr || *path == '\0') {
    setLastErrorCode(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Each folder on the way, from the top; one that exists already, a drive and the
  // server and share of a UNC path are passed over (their creation fails, and only the
  // open below decides). Why the last folder could not be made is the reason to give
  // should the open then find no path.
  DWORD folderError = 0;
  try {
    std::string folder(path);
    for (size_t at = folder.find_first_of("\\/", 1); at != std::string::npos;
         at = folder.find_first_of("\\/", at + 1)) {
      char separator = folder[at];
      folder[at] = '\0';
      if (!CreateDirectoryA(folder.c_str(), nullptr)) {
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
          folderError = error;
        }
      }
      folder[at] = separator;
    }
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // FILE_APPEND_DATA alone: the system puts every write at the end of the file.
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    setLastErrorCode(error == ERROR_PATH_NOT_FOUND && folderError != 0 ? folderError : error);
    return false;
  }
  // Descriptor 1 in text mode, as standard output is: every LF goes out as CR LF.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_TEXT);
  if (fd < 0) {
    CloseHandle(file);
    setLastErrorCode(ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  _doserrno = 0;
  errno = 0;
  if (_dup2(fd, 1) != 0) {
    uint32_t error = failureCode();
    _close(fd);
    setLastErrorCode(error);
    return false;
  }
  _close(fd);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  return true;
}

void standardOutputReportSizeLimit() {
  // Windows sets no file-size limit on a process: a write fails only for a full disk.
}

bool standardErrorToOutput() {
  _doserrno = 0;
  errno = 0;
  if (_dup2(1, 2) != 0) {
    setLastErrorCode(failureCode());
    return false;
  }
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return true;
}

bool standardOutputIsTerminal() {
  return isConsole(1);
}

bool standardInputIsTerminal() {
  return isConsole(0);
}

void standardErrorWrite(const void* data, size_t size) {
  serviceKeepOutput(data, size);
  static_cast<void>(writeAll(2, data, size));
}

const char* errorCodeText(uint32_t code) {
  // The system's text in the user's language, on one line, without the closing period
  // and line end that Windows puts after it, so that it reads as strerror's does.
  thread_local char buffer[512];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code, 0, buffer, sizeof buffer, nullptr);
  if (length == 0) {
    std::strcpy(buffer, "Unknown error");
    return buffer;
  }
  while (length > 0 &&
         (buffer[length - 1] == ' ' || buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) {
    --length;
  }
  if (length > 0 && buffer[length - 1] == '.') {
    --length;
  }
  buffer[length] = '\0';
  return buffer;
}
