#include "agent/common/output.h"

#include <cstdarg>
#include <cstdio>

#include "what/output.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

void printText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  printText(line);
  flushOutput();
}

void flushOutput() {
  std::fflush(stdout);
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
