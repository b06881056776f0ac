// Standard output as the programs write it. Each call is one write to the stream, so
// a line composed first and written with one call never interleaves with a line that
// another thread writes.
#pragma once

#include <string>
#include <string_view>

// printText writes exactly `text`.
void printText(std::string_view text);

// printLine writes `text` and a line end in one write, then flushes standard output.
void printLine(std::string_view text);

// flushOutput hands everything written so far to standard output's reader.
void flushOutput();

// formatText returns the printf-style rendering of `format` with its arguments.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
