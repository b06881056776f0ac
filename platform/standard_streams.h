// Standard output and standard error as raw byte streams. The programs keep their own
// buffer (agent/common/output.h) and hand it here whole; these calls do no buffering.
#pragma once

#include <cstddef>
#include <cstdint>

// standardOutputWrite writes all `size` bytes of `data` to standard output. It goes on
// after a partial write, after an interrupted call and, when the output is non-blocking
// and full, once the output takes bytes again; only a lasting failure ends it. Returns
// false with the system's error code as the last-error code when the output fails for
// good (no reader left, a full disk, an I/O error, a file too large); how much of
// `data` was written by then is unknown. Safe from any thread, but calls from two
// threads at once may interleave their bytes.
bool standardOutputWrite(const void* data, size_t size);

// standardOutputAppendTo makes the file at `path` standard output from now on: opened
// for appending, so that every write goes to its end, and created, with the folders on
// its path that are missing, when it does not exist. False, with standard output left
// as it was, when the file cannot be opened or made (the system's code, that of the
// folder that could not be made where that was the cause; kErrorInvalidArgument for a
// null or empty path).
bool standardOutputAppendTo(const char* path);

// standardOutputReportSizeLimit makes a write past the file-size limit (ulimit -f,
// systemd's LimitFSIZE=) fail like any other from now on, with the system's code for a
// file too large (EFBIG), instead of ending the process where it stands (POSIX's
// SIGXFSZ, which is ignored from then on, by this process and by what it starts). Call
// it before the first write. Nothing to do on Windows, which has no such limit.
void standardOutputReportSizeLimit();

// standardErrorToOutput makes standard error go where standard output goes from now on,
// for a program that has no console of its own (a service), whose messages then go with
// its output. False, with standard error left as it was, when it cannot be made so (the
// system's code).
bool standardErrorToOutput();

// standardOutputIsTerminal says whether standard output is an interactive terminal.
bool standardOutputIsTerminal();

// standardInputIsTerminal says whether standard input is an interactive terminal, which
// echoes what the operator types.
bool standardInputIsTerminal();

// standardErrorWrite writes `size` bytes of `data` to standard error, as
// standardOutputWrite does. A failure is ignored: there is no channel left to tell.
void standardErrorWrite(const void* data, size_t size);

// errorCodeText returns the system's description of the last-error code `code`, for a
// message; never null. The text stays valid until the next call on the same thread.
const char* errorCodeText(uint32_t code);
