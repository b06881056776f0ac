// Reading the lines of a registry export file.
#include "platform/posix/registry_syntax.h"

namespace {

bool cursorEmpty(const TextCursor& in) {
  return in.len == 0;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Carriage returns count as blanks here, so a line ended by CR LF reads the same as one ended by
// LF. Only the length shrinks; the text itself is untouched.
void cursorTrimRight(TextCursor* in) {
  while (in->len > 0 && (isBlank(in->data[in->len - 1]) || in->data[in->len - 1] == '\r')) {
    in->len--;
  }
}

// Bytes outside A to Z pass unchanged, so the bytes of a multi-byte UTF-8 character survive
// folding.
char foldChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (foldChar(a[i]) != foldChar(b[i])) {
      return false;
    }
  }
  return true;
}

// cursorTakeWord drops `word` (compared case-insensitively) when the text starts with it.
bool cursorTakeWord(TextCursor* in, std::string_view word) {
  // The length test must come first: the view built after it spans word.size() characters of the
  // cursor's text.
  if (in->len < word.size() || !equalsFolded(std::string_view(in->data, word.size()), word)) {
    return false;
  }
  return cursorSkip(in, word.size());
}

// Gives -1 for any character that is not a hex digit, which ends the loop in cursorTakeHex.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// cursorTakeHex reads 1 to `maxDigits` hex digits (at most 8) into `*value`.
bool cursorTakeHex(TextCursor* in, size_t maxDigits, uint32_t* value) {
  uint32_t result = 0;
  size_t digits = 0;
  char c = 0;
  // Digits beyond the limit stay in the cursor for the caller to reject. With two digits allowed,
  // "1F" gives 1, then 1 * 16 + 15 = 31; eight digits just fill the 32 bits.
  while (digits < maxDigits && cursorPeek(*in, &c) && hexDigit(c) >= 0) {
    result = (result << 4) | static_cast<uint32_t>(hexDigit(c));
    cursorSkip(in, 1);
    digits++;
  }
  *value = result;
  return digits > 0;
}

DataEnd completeIf(bool ok) {
  return ok ? DataEnd::kComplete : DataEnd::kMalformed;
}

// Compared with exact case, unlike section names and data prefixes.
constexpr std::string_view kHeaders[] = {"Windows Registry Editor Version 5.00", "REGEDIT4"};

}  // namespace

bool cursorPeek(const TextCursor& in, char* c) {
  if (in.len == 0) {
    return false;
  }
  *c = in.data[0];
  return true;
}

bool cursorSkip(TextCursor* in, size_t n) {
  if (in->len < n) {
    return false;
  }
  in->data += n;
  in->len -= n;
  return true;
}

bool cursorTake(TextCursor* in, char c) {
  char next = 0;
  if (!cursorPeek(*in, &next) || next != c) {
    return false;
  }
  return cursorSkip(in, 1);
}

void cursorSkipBlanks(TextCursor* in) {
  char c = 0;
  while (cursorPeek(*in, &c) && isBlank(c)) {
    cursorSkip(in, 1);
  }
}

bool cursorTakeQuoted(TextCursor* in, std::string* text, RegistryValueFault* fault) {
  if (!cursorTake(in, '"')) {
    return false;
  }
  if (text != nullptr) {
    text->clear();
  }
  char c = 0;
  while (cursorPeek(*in, &c)) {
    cursorSkip(in, 1);
    if (c == '"') {
      return true;
    }
    if (c == '\\') {
      char escaped = 0;
      // A backslash as the very last character fails here too, since nothing follows it to escape.
      if (!cursorPeek(*in, &escaped) || (escaped != '\\' && escaped != '"')) {
        if (fault != nullptr) {
          *fault = RegistryValueFault::kBadEscape;
        }
        return false;
      }
      cursorSkip(in, 1);
      c = escaped;
    }
    if (text != nullptr) {
      text->push_back(c);
    }
  }
  if (fault != nullptr) {
    *fault = RegistryValueFault::kNoClosingQuote;
  }
  return false;
}

// The cursor is a copy, so the caller's position stays where it was.
bool cursorAtValueEnd(TextCursor in) {
  cursorSkipBlanks(&in);
  return cursorEmpty(in) || cursorTake(&in, ';');
}

DataEnd takeHexBytes(TextCursor* line, std::vector<uint8_t>* data) {
  // Each turn consumes a byte or ends the line.
  for (;;) {
    cursorSkipBlanks(line);
    // Testing for the end before each byte lets "hex:" give no bytes and "01,02," end cleanly
    // after its last comma.
    if (cursorAtValueEnd(*line)) {
      return DataEnd::kComplete;
    }
    // The backslash is tried on a copy. Only blanks or a carriage return may follow it; other
    // text, even a ; comment, makes the line malformed.
    TextCursor rest = *line;
    if (cursorTake(&rest, '\\')) {
      cursorTrimRight(&rest);
      return cursorEmpty(rest) ? DataEnd::kContinues : DataEnd::kMalformed;
    }
    uint32_t byte = 0;
    // One digit is enough for a byte, so "1,2" gives 1 and 2. In "123" the byte is 0x12, and the 3
    // left over fails the comma test below.
    if (!cursorTakeHex(line, 2, &byte)) {
      return DataEnd::kMalformed;
    }
    if (data != nullptr) {
      data->push_back(static_cast<uint8_t>(byte));
    }
    cursorSkipBlanks(line);
    // Without a comma, only the end of the value or a backslash may follow, and the next turn
    // deals with either. "01 02" is therefore malformed.
    if (!cursorTake(line, ',')) {
      char c = 0;
      if (cursorPeek(*line, &c) && c != '\\' && !cursorAtValueEnd(*line)) {
        return DataEnd::kMalformed;
      }
    }
  }
}

// The fault is set to kBadData up front and cursorTakeQuoted may replace it with a closer reason,
// so it means something only when the result is kMalformed. By then the data may already be partly
// filled, and the caller must not use it.
DataEnd takeValueData(TextCursor* line, std::vector<uint8_t>* data, uint32_t* type, bool* deleted,
                      RegistryValueFault* fault) {
  *deleted = false;
  *fault = RegistryValueFault::kBadData;
  if (data != nullptr) {
    data->clear();
  }
  cursorSkipBlanks(line);
  char c = 0;
  if (!cursorPeek(*line, &c)) {
    return DataEnd::kMalformed;
  }
  if (c == '-') {
    cursorSkip(line, 1);
    *deleted = true;
    return completeIf(cursorAtValueEnd(*line));
  }
  if (c == '"') {
    *type = kRegistryString;
    std::string value;
    if (!cursorTakeQuoted(line, data == nullptr ? nullptr : &value, fault)) {
      return DataEnd::kMalformed;
    }
    if (data != nullptr) {
      data->assign(value.begin(), value.end());
      // The closing NUL is part of the data, so "" is stored as one byte.
      data->push_back(0);
    }
    return completeIf(cursorAtValueEnd(*line));
  }
  if (cursorTakeWord(line, "dword:")) {
    *type = kRegistryDword;
    uint32_t number = 0;
    if (!cursorTakeHex(line, 8, &number)) {
      return DataEnd::kMalformed;
    }
    // Lowest byte first: dword:00000102 is stored as 02 01 00 00.
    for (int i = 0; data != nullptr && i < 4; i++) {
      data->push_back(static_cast<uint8_t>(number >> (8 * i)));
    }
    return completeIf(cursorAtValueEnd(*line));
  }
  if (cursorTakeWord(line, "hex")) {
    *type = kRegistryBinary;
    // The type stays kRegistryBinary unless a parenthesis follows. The number inside is read as
    // hex, so hex(b): gives type 11.
    if (cursorTake(line, '(') && (!cursorTakeHex(line, 8, type) || !cursorTake(line, ')'))) {
      return DataEnd::kMalformed;
    }
    if (!cursorTake(line, ':')) {
      return DataEnd::kMalformed;
    }
    return takeHexBytes(line, data);
  }
  return DataEnd::kMalformed;
}

bool sectionPath(TextCursor line, std::string* path) {
  cursorTrimRight(&line);
  // The length is checked again after the opening bracket is taken, so a lone "[" never indexes
  // before the text. The closing bracket must be the last character, which lets a path contain "]"
  // itself.
  if (!cursorTake(&line, '[') || line.len == 0 || line.data[line.len - 1] != ']') {
    return false;
  }
  line.len--;
  if (!cursorTakeWord(&line, "HKEY_LOCAL_MACHINE")) {
    return false;
  }
  if (!cursorEmpty(line) && !cursorTake(&line, '\\')) {
    return false;  // another hive whose name starts the same way
  }
  *path = normalizeRegistryPath(std::string_view(line.data, line.len));
  return true;
}

bool isHeader(TextCursor line) {
  cursorTrimRight(&line);
  std::string_view text(line.data, line.len);
  return text == kHeaders[0] || text == kHeaders[1];
}

// An empty start passes, being a prefix of both headers.
bool mayBecomeHeader(std::string_view start) {
  if (!start.empty() && start[0] == ';') {
    return true;
  }
  TextCursor line{start.data(), start.size()};
  // Trimming lets a part cut after a space, such as "Windows ", still match as "Windows". Text
  // longer than a header cannot match, because substr stops at the header's end.
  cursorTrimRight(&line);
  std::string_view text(line.data, line.len);
  return kHeaders[0].substr(0, text.size()) == text || kHeaders[1].substr(0, text.size()) == text;
}

// Expects a code point of at most 0x10FFFF and does not check it. For example, U+FFFD takes the
// three-byte branch and becomes EF BF BD.
void appendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string foldRegistryName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    c = foldChar(c);
  }
  return folded;
}

std::string normalizeRegistryPath(std::string_view path) {
  size_t begin = path.find_first_not_of('\\');
  // A path that is empty or all backslashes names the root.
  if (begin == std::string_view::npos) {
    return std::string();
  }
  size_t end = path.find_last_not_of('\\');
  // Only the outer backslashes go: "\Software\App\" becomes "software\app", and doubled ones
  // inside stay.
  return foldRegistryName(path.substr(begin, end - begin + 1));
}
