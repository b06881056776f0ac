#include "agent/common/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/standard_streams.h"
#include "what/output.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

namespace {

// The buffer and what decides when it is handed on. Threads that never end (the
// console's trap watcher) may write while the process exits, so it is never destroyed.
struct OutputState {
  Mutex mutex;
  std::string pending GUARDED_BY(mutex);
  bool terminal GUARDED_BY(mutex) = standardOutputIsTerminal();
  const char* program GUARDED_BY(mutex) = "output";
  // A prompt waits for its answer at the end of the last line.
  bool promptOpen GUARDED_BY(mutex) = false;
  const char* destination GUARDED_BY(mutex) = "standard output";
  // printText and printLine write to standard error.
  bool messagesToError GUARDED_BY(mutex) = false;
};

OutputState& state() {
  static OutputState* shared = new OutputState;
  return *shared;
}

// writePending hands the buffer to standard output and empties it; on a lasting
// failure the program ends here. The caller holds the mutex, so the line on standard
// error is the only one, and no other thread writes after the failure.
void writePending(OutputState& out) REQUIRES(out.mutex) {
  if (out.pending.empty()) {
    return;
  }
  if (!standardOutputWrite(out.pending.data(), out.pending.size())) {
    std::string line = outputFailureLine(out.program, getLastErrorCode(), out.destination);
    standardErrorWrite(line.data(), line.size());
    std::_Exit(kOutputFailureStatus);
  }
  out.pending.clear();
  if (out.pending.capacity() > 2 * kOutputBufferLimit) {
    out.pending.shrink_to_fit();  // what one long text needed goes back
  }
}

// append adds `text` to the buffer, after a line end when it would otherwise continue
// an open prompt's line.
void append(OutputState& out, std::string_view text) REQUIRES(out.mutex) {
  if (out.promptOpen) {
    out.pending += '\n';
    out.promptOpen = false;
  }
  out.pending.append(text);
}

// appendText appends `text` and hands the buffer on where it is due: what is buffered
// goes first when the text would take it past the limit, so that a write holds whole
// texts; a terminal sees each line as it is written; anything else the buffer at a
// flush or at its limit.
void appendText(OutputState& out, std::string_view text) REQUIRES(out.mutex) {
  if (!out.pending.empty() && out.pending.size() + text.size() > kOutputBufferLimit) {
    writePending(out);
  }
  append(out, text);
  if (out.pending.size() >= kOutputBufferLimit ||
      (out.terminal && text.find('\n') != std::string_view::npos)) {
    writePending(out);
  }
}

}  // namespace

void setOutputProgramName(const char* name) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  out.program = name;
}

bool appendOutputTo(const char* path) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  writePending(out);  // what was written before goes where it was meant to
  if (!standardOutputAppendTo(path)) {
    return false;
  }
  out.terminal = standardOutputIsTerminal();
  out.destination = path;
  return true;
}

void sendMessagesToStandardError() {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  out.messagesToError = true;
}

void printText(std::string_view text) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  if (out.messagesToError) {
    standardErrorWrite(text.data(), text.size());
    return;
  }
  appendText(out, text);
}

void printRecord(std::string_view text) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  appendText(out, text);
}

void printLine(std::string_view text) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  if (out.messagesToError) {
    // One write, so that the line is never cut by another thread's.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    standardErrorWrite(line.data(), line.size());
    return;
  }
  append(out, text);
  out.pending += '\n';
  writePending(out);
}

void printPrompt(std::string_view text) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  append(out, text);
  writePending(out);
  out.promptOpen = true;
}

void endPrompt(bool lineEnd) {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  out.promptOpen = false;
  if (lineEnd) {
    out.pending += '\n';
    if (out.terminal) {
      writePending(out);
    }
  }
}

void flushOutput() {
  OutputState& out = state();
  MutexLock lock(out.mutex);
  writePending(out);
}

std::string outputFailureLine(const char* program, unsigned code, const char* destination) {
  return std::string(program) + ": cannot write to " + destination + ": " + errorCodeText(code) +
         " (" + std::to_string(code) + ")\n";
}

std::string formatText(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}
