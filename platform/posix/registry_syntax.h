// The lines of a registry export file (the format is in registry_file.h), read a piece
// at a time through a cursor that checks the length left before every read: a section
// line, the header, a value's name and data. For the key reader (registry_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// A view of text not yet read. Every read checks the length left first.
struct TextCursor {
  const char* data;
  size_t len;
};

// foldRegistryName returns `name` with ASCII letters in lower case, the form in which
// key paths and value names are compared.
std::string foldRegistryName(std::string_view name);

// normalizeRegistryPath returns `path` folded, without leading and trailing
// backslashes: "" is HKEY_LOCAL_MACHINE itself.
std::string normalizeRegistryPath(std::string_view path);

// cursorPeek stores the next character in `*c`; false at the end.
bool cursorPeek(const TextCursor& in, char* c);

// cursorSkip drops `n` characters; false, with nothing dropped, when fewer are left.
bool cursorSkip(TextCursor* in, size_t n);

// cursorTake drops the next character when it is `c`.
bool cursorTake(TextCursor* in, char c);

// cursorSkipBlanks drops the spaces and tabs that come next.
void cursorSkipBlanks(TextCursor* in);

// cursorTakeQuoted reads a quoted text with the escapes \\ and \" into `*text` (only
// checks it when `text` is null). Fails on a missing closing quote or any other escape,
// and says which in `*fault` when it is not null.
bool cursorTakeQuoted(TextCursor* in, std::string* text, RegistryValueFault* fault = nullptr);

// cursorAtValueEnd tells whether only blanks and perhaps a ; comment are left.
bool cursorAtValueEnd(TextCursor in);

// How the data of a value line (or of a continuation line) ended.
enum class DataEnd {
  kComplete,   // the value is whole
  kContinues,  // hex data that goes on on the next line
  kMalformed,  // not data: the value is dropped
};

// takeHexBytes reads the comma-separated bytes of hex: data from `*line` into `*data`
// (only checks them when `data` is null). A line whose rest is \ continues on the next
// line. Fails on anything that is not a byte.
DataEnd takeHexBytes(TextCursor* line, std::vector<uint8_t>* data);

// takeValueData reads the data after "name"= into `*data` (only checks it when `data`
// is null) and its type into `*type`. Sets `*deleted` for the deletion form "name"=-,
// and `*fault` to why data that is kMalformed could not be read.
DataEnd takeValueData(TextCursor* line, std::vector<uint8_t>* data, uint32_t* type, bool* deleted,
                      RegistryValueFault* fault);

// sectionPath reads the path of a key section line "[...]" of HKEY_LOCAL_MACHINE into
// `*path`, normalized. False for other hives, deletion sections and malformed lines.
bool sectionPath(TextCursor line, std::string* path);

// isHeader says whether `line` is the file's header line, with either header.
bool isHeader(TextCursor line);

// mayBecomeHeader says whether a line before the header that begins with `start` (its
// leading blanks left out) can still turn out a header line, blank or comment.
bool mayBecomeHeader(std::string_view start);

// appendUtf8 appends the UTF-8 form of the code point `code` to `*out`.
void appendUtf8(uint32_t code, std::string* out);
