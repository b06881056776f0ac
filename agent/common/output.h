// Standard output as the programs write them. Texts are gathered in one process-wide
// buffer and handed to standard output in one write each time: at each flush, before a
// text that would take the buffer past kOutputBufferLimit bytes, and, on a terminal, at
// every text that holds a line end. So a write holds whole texts and at most
// kOutputBufferLimit bytes, unless one text alone is longer: that goes in one write of
// its own. A line composed first and printed with one call never interleaves with a
// line that another thread writes.
//
// A write that fails for good (the reader gone, a full disk, an I/O error) ends the
// program: one line on standard error names the program and the error, and the
// process exits with kOutputFailureStatus at once, from whichever thread wrote. Output
// that cannot be seen is not worth running on for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The exit status after a failed write.
inline constexpr int kOutputFailureStatus = 1;

// The most bytes the buffer gathers before it is handed on without waiting for a flush.
inline constexpr size_t kOutputBufferLimit = 64 * 1024;

// setOutputProgramName names the program on the line that a failed write leaves on
// standard error; `name` must live as long as the process.
void setOutputProgramName(const char* name);

// appendOutputTo makes the file at `path` standard output from now on, appended to
// (standardOutputAppendTo: created with its folders when missing); the line of a failed
// write names it. `path` must live as long as the process. False, with the last-error
// code set and standard output left as it was, when the file cannot be opened.
bool appendOutputTo(const char* path);

// sendMessagesToStandardError has every later printText and printLine go to standard
// error, each text written at once, whole; standard output then carries only what
// printRecord writes. For a program whose output is records for another program to
// read.
void sendMessagesToStandardError();

// printText writes exactly `text`.
void printText(std::string_view text);

// printRecord writes exactly `text` to standard output, as printText does unless the
// messages go to standard error.
void printRecord(std::string_view text);

// printLine writes `text` and a line end in one write, then flushes standard output.
void printLine(std::string_view text);

// printPrompt writes `text`, a prompt whose line the operator's answer completes, and
// flushes standard output. Until endPrompt the prompt's line stays open: a text printed
// meanwhile (by another thread) starts with a line end, so that it begins a line of its
// own.
void printPrompt(std::string_view text);

// endPrompt closes the prompt's line once the answer is read. With `lineEnd` it writes
// the line end that a terminal's echo of the operator's Enter would have shown: for
// output that the echo does not reach (a file, a pipe) or input that has none.
void endPrompt(bool lineEnd);

// flushOutput hands everything written so far to standard output's reader. The
// programs flush before they end.
void flushOutput();

// outputFailureLine returns the line that a failed write with the last-error code
// `code` leaves on standard error: "<program>: cannot write to standard output:
// <description> (<code>)" and a line end; the file's path in place of "standard output"
// for output to a file.
std::string outputFailureLine(const char* program, unsigned code,
                              const char* destination = "standard output");

// formatText returns the printf-style rendering of `format` with its arguments.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
