// The read-only registry, from a registry export file (see registry_file.h).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/posix/registry_file.h"

// A key handle: the key's path as normalized and a copy of its values, taken when it
// was opened. The root holds no copy; its values are read when queried.
struct RegistryKeyRecord {
  std::string path;
  RegistryKeyContents contents;
};

namespace {
RegistryKeyRecord rootRecord;
}  // namespace

const RegistryKey HKEY_LOCAL_MACHINE = &rootRecord;

const uint32_t kRegistryNotFound = ENOENT;
const uint32_t kRegistryMoreData = EMSGSIZE;
const uint32_t kRegistryNoMoreValues = ENOENT;

namespace {

// A view of text not yet read. Every read checks the length left first.
struct TextCursor {
  const char* data;
  size_t len;
};

bool cursorEmpty(const TextCursor& in) {
  return in.len == 0;
}

// cursorPeek stores the next character in `*c`; false at the end.
bool cursorPeek(const TextCursor& in, char* c) {
  if (in.len == 0) {
    return false;
  }
  *c = in.data[0];
  return true;
}

// cursorSkip drops `n` characters; false, with nothing dropped, when fewer are left.
bool cursorSkip(TextCursor* in, size_t n) {
  if (in->len < n) {
    return false;
  }
  in->data += n;
  in->len -= n;
  return true;
}

// cursorTake drops the next character when it is `c`.
bool cursorTake(TextCursor* in, char c) {
  char next = 0;
  if (!cursorPeek(*in, &next) || next != c) {
    return false;
  }
  return cursorSkip(in, 1);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void cursorSkipBlanks(TextCursor* in) {
  char c = 0;
  while (cursorPeek(*in, &c) && isBlank(c)) {
    cursorSkip(in, 1);
  }
}

void cursorTrimRight(TextCursor* in) {
  while (in->len > 0 && (isBlank(in->data[in->len - 1]) || in->data[in->len - 1] == '\r')) {
    in->len--;
  }
}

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
  if (in->len < word.size() || !equalsFolded(std::string_view(in->data, word.size()), word)) {
    return false;
  }
  return cursorSkip(in, word.size());
}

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
  while (digits < maxDigits && cursorPeek(*in, &c) && hexDigit(c) >= 0) {
    result = (result << 4) | static_cast<uint32_t>(hexDigit(c));
    cursorSkip(in, 1);
    digits++;
  }
  *value = result;
  return digits > 0;
}

// cursorTakeQuoted reads a quoted text with the escapes \\ and \" into `*text` (only
// checks it when `text` is null). Fails on a missing closing quote or any other escape,
// and says which in `*fault` when it is not null.
bool cursorTakeQuoted(TextCursor* in, std::string* text, RegistryValueFault* fault = nullptr) {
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

// cursorAtValueEnd tells whether only blanks and perhaps a ; comment are left.
bool cursorAtValueEnd(TextCursor in) {
  cursorSkipBlanks(&in);
  return cursorEmpty(in) || cursorTake(&in, ';');
}

// How the data of a value line (or of a continuation line) ended.
enum class DataEnd {
  kComplete,   // the value is whole
  kContinues,  // hex data that goes on on the next line
  kMalformed,  // not data: the value is dropped
};

// takeHexBytes reads the comma-separated bytes of hex: data from `*line` into `*data`
// (only checks them when `data` is null). A line whose rest is \ continues on the next
// line. Fails on anything that is not a byte.
DataEnd takeHexBytes(TextCursor* line, std::vector<uint8_t>* data) {
  // Each turn consumes a byte or ends the line.
  for (;;) {
    cursorSkipBlanks(line);
    if (cursorAtValueEnd(*line)) {
      return DataEnd::kComplete;
    }
    TextCursor rest = *line;
    if (cursorTake(&rest, '\\')) {
      cursorTrimRight(&rest);
      return cursorEmpty(rest) ? DataEnd::kContinues : DataEnd::kMalformed;
    }
    uint32_t byte = 0;
    if (!cursorTakeHex(line, 2, &byte)) {
      return DataEnd::kMalformed;
    }
    if (data != nullptr) {
      data->push_back(static_cast<uint8_t>(byte));
    }
    cursorSkipBlanks(line);
    if (!cursorTake(line, ',')) {
      char c = 0;
      if (cursorPeek(*line, &c) && c != '\\' && !cursorAtValueEnd(*line)) {
        return DataEnd::kMalformed;
      }
    }
  }
}

DataEnd completeIf(bool ok) {
  return ok ? DataEnd::kComplete : DataEnd::kMalformed;
}

// takeValueData reads the data after "name"= into `*data` (only checks it when `data`
// is null) and its type into `*type`. Sets `*deleted` for the deletion form "name"=-,
// and `*fault` to why data that is kMalformed could not be read.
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
    for (int i = 0; data != nullptr && i < 4; i++) {
      data->push_back(static_cast<uint8_t>(number >> (8 * i)));
    }
    return completeIf(cursorAtValueEnd(*line));
  }
  if (cursorTakeWord(line, "hex")) {
    *type = kRegistryBinary;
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

// sectionPath reads the path of a key section line "[...]" of HKEY_LOCAL_MACHINE into
// `*path`, normalized. False for other hives, deletion sections and malformed lines.
bool sectionPath(TextCursor line, std::string* path) {
  cursorTrimRight(&line);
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

constexpr std::string_view kHeaders[] = {"Windows Registry Editor Version 5.00", "REGEDIT4"};

bool isHeader(TextCursor line) {
  cursorTrimRight(&line);
  std::string_view text(line.data, line.len);
  return text == kHeaders[0] || text == kHeaders[1];
}

// mayBecomeHeader says whether a line before the header that begins with `start` (its
// leading blanks left out) can still turn out a header line, blank or comment.
bool mayBecomeHeader(std::string_view start) {
  if (!start.empty() && start[0] == ';') {
    return true;
  }
  TextCursor line{start.data(), start.size()};
  cursorTrimRight(&line);
  std::string_view text(line.data, line.len);
  return kHeaders[0].substr(0, text.size()) == text || kHeaders[1].substr(0, text.size()) == text;
}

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

bool isSameOrParent(std::string_view path, std::string_view section) {
  if (path.empty() || path == section) {
    return true;
  }
  return section.size() > path.size() && section.substr(0, path.size()) == path &&
         section[path.size()] == '\\';
}

// loadKey reads the key `path` (normalized) out of the file into `*key`; an unreadable
// file holds no keys. Returns false with the last-error code set when memory runs out.
bool loadKey(std::string_view path, RegistryKeyContents* key) {
  try {
    readRegistryKey(registryFileSetting(), path, key);
    return true;
  } catch (const std::bad_alloc&) {
    *key = RegistryKeyContents{};
    setLastErrorCode(ENOMEM);
    return false;
  }
}

// withContents returns what `read` returns for the values of `key`: the copy an open key
// holds, or for the root, whose values are read when asked for, those of the file. False,
// with the last-error code ENOMEM, when memory runs out.
template <typename Read>
bool withContents(RegistryKey key, Read read) {
  try {
    if (key != HKEY_LOCAL_MACHINE) {
      return read(key->contents);
    }
    RegistryKeyContents rootContents;
    return loadKey(std::string_view(), &rootContents) && read(rootContents);
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return false;
  }
}

std::string joinPath(std::string_view parent, const char* sub) {
  std::string path(parent);
  std::string tail = normalizeRegistryPath(sub);
  if (!path.empty() && !tail.empty()) {
    path += '\\';
  }
  path += tail;
  return path;
}

}  // namespace

const RegistryValue* findRegistryValue(const RegistryKeyContents& key, std::string_view name) {
  auto found = key.positions.find(foldRegistryName(name));
  return found == key.positions.end() ? nullptr : &key.values[found->second];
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
  if (begin == std::string_view::npos) {
    return std::string();
  }
  size_t end = path.find_last_not_of('\\');
  return foldRegistryName(path.substr(begin, end - begin + 1));
}

RegistryKeyReader::RegistryKeyReader(std::string_view path, RegistryKeyContents* key)
    : path_(path), key_(key) {
  *key_ = RegistryKeyContents{};
}

void RegistryKeyReader::feed(std::span<const uint8_t> bytes) {
  while (encoding_ == Encoding::kUnknown && !bytes.empty()) {
    head_.push_back(static_cast<char>(bytes[0]));
    bytes = bytes.subspan(1);
    decideEncoding(false);
  }
  if (encoding_ == Encoding::kUtf16) {
    feedUtf16(bytes);
  } else if (encoding_ == Encoding::kUtf8) {
    feedText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
}

// decideEncoding settles the encoding from the first bytes as soon as they tell, or at
// the end of the file: FF FE is UTF-16LE, EF BB BF a UTF-8 mark, anything else UTF-8.
void RegistryKeyReader::decideEncoding(bool atEnd) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(head_[i]); };
  size_t have = head_.size();
  if (have >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    encoding_ = Encoding::kUtf16;
    return;
  }
  if (have >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    encoding_ = Encoding::kUtf8;
    return;
  }
  bool markMayFollow = (have == 1 && (byte(0) == 0xFF || byte(0) == 0xEF)) ||
                       (have == 2 && byte(0) == 0xEF && byte(1) == 0xBB);
  if (markMayFollow && !atEnd) {
    return;
  }
  encoding_ = Encoding::kUtf8;
  feedText(head_);
}

void RegistryKeyReader::feedUtf16(std::span<const uint8_t> bytes) {
  decoded_.clear();
  for (uint8_t byte : bytes) {
    if (oddByte_ < 0) {
      oddByte_ = byte;
      continue;
    }
    uint32_t unit = static_cast<uint32_t>(oddByte_) | (static_cast<uint32_t>(byte) << 8);
    oddByte_ = -1;
    if (highSurrogate_ != 0) {
      uint32_t high = highSurrogate_;
      highSurrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        appendCode(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      appendCode(0xFFFD);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      highSurrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      appendCode(0xFFFD);
    } else {
      appendCode(unit);
    }
  }
  feedText(decoded_);
}

void RegistryKeyReader::appendCode(uint32_t code) {
  if (code < 0x80) {
    decoded_.push_back(static_cast<char>(code));
  } else {
    appendUtf8(code, &decoded_);
  }
}

// feedText splits UTF-8 text into lines.
void RegistryKeyReader::feedText(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      feedLinePart(text);
      return;
    }
    feedLinePart(text.substr(0, end));
    endLine();
    text.remove_prefix(end + 1);
  }
}

// feedLinePart adds the next bytes of the line in hand, without its leading blanks
// (which every reading of a line skips first).
void RegistryKeyReader::feedLinePart(std::string_view part) {
  if (lineOverlong_) {
    return;
  }
  if (!lineStarted_) {
    size_t first = part.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
      return;
    }
    part.remove_prefix(first);
    lineStarted_ = true;
  }
  char first = line_.empty() ? part[0] : line_[0];
  // The CR of a CR LF line end is no part of the line: it does not count to the limit.
  size_t length = line_.size() + part.size();
  char last = !part.empty() ? part.back() : (line_.empty() ? '\0' : line_.back());
  size_t limit = kRegistryLineLimit + (last == '\r' ? 1 : 0);
  if (length > limit && !lineIsKept(first)) {
    lineOverlong_ = true;
    lineFirst_ = first;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_.append(part);
  // A file is known to be no export as soon as its first line shows it, however long
  // that line or the file.
  if (!headerSeen_ && !notRegistry_ && !mayBecomeHeader(line_)) {
    notRegistry_ = true;
  }
}

// lineIsKept says whether the line in hand, starting with `first`, belongs to a value
// of the key asked for, and so is held whatever its length.
bool RegistryKeyReader::lineIsKept(char first) const {
  if (notRegistry_ || !headerSeen_) {
    return false;
  }
  if (continuing_) {
    return continuingKept_;
  }
  return inKey_ && (first == '@' || first == '"');
}

void RegistryKeyReader::endLine() {
  if (lineOverlong_) {
    passOverLine(lineFirst_);
  } else {
    std::string_view line(line_);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    readLine(line);
  }
  line_.clear();
  lineStarted_ = false;
  lineOverlong_ = false;
}

// passOverLine settles what a line over the limit, starting with `first`, means without
// reading it: no header, no section, the end of a hex value that is not kept.
void RegistryKeyReader::passOverLine(char first) {
  if (notRegistry_) {
    return;
  }
  if (!headerSeen_) {
    notRegistry_ = first != ';';
    return;
  }
  if (continuing_) {
    continuing_ = false;
    return;
  }
  if (first == '[') {
    inKey_ = false;
  }
}

// noteUnreadable records that a line of the key asked for names the value `name` but
// could not be read, and why.
void RegistryKeyReader::noteUnreadable(const std::string& name, RegistryValueFault fault) {
  if (inKey_) {
    key_->unreadable[foldRegistryName(name)] = fault;
  }
}

void RegistryKeyReader::keepValue(const std::string& name, uint32_t type) {
  auto [at, added] = key_->positions.try_emplace(foldRegistryName(name), key_->values.size());
  if (added) {
    key_->values.push_back(RegistryValue{name, type, std::move(valueData_)});
  } else {
    RegistryValue& value = key_->values[at->second];
    value.type = type;
    value.data = std::move(valueData_);
  }
  valueData_.clear();
}

// readLine reads one line, without its line end and leading blanks.
void RegistryKeyReader::readLine(std::string_view text) {
  if (notRegistry_) {
    return;
  }
  TextCursor line{text.data(), text.size()};
  if (continuing_) {
    DataEnd end = takeHexBytes(&line, continuingKept_ ? &valueData_ : nullptr);
    if (end == DataEnd::kContinues) {
      return;
    }
    continuing_ = false;
    if (end == DataEnd::kComplete && continuingKept_) {
      keepValue(valueName_, valueType_);
    } else if (end == DataEnd::kMalformed) {
      noteUnreadable(valueName_, RegistryValueFault::kBadData);
    }
    return;
  }
  cursorSkipBlanks(&line);
  if (!headerSeen_) {
    if (cursorAtValueEnd(line)) {
      return;  // blank lines (and comments) before the header
    }
    if (!isHeader(line)) {
      notRegistry_ = true;  // not a registry file
      return;
    }
    headerSeen_ = true;
    return;
  }
  char first = 0;
  if (!cursorPeek(line, &first) || first == ';') {
    return;
  }
  if (first == '[') {
    inKey_ = false;
    if (sectionPath(line, &section_)) {
      if (isSameOrParent(path_, section_)) {
        key_->exists = true;
      }
      inKey_ = section_ == path_;
    }
    return;
  }
  if (first == '@') {
    cursorSkip(&line, 1);
    name_.clear();
  } else if (!cursorTakeQuoted(&line, &name_)) {
    return;
  }
  cursorSkipBlanks(&line);
  if (!cursorTake(&line, '=')) {
    noteUnreadable(name_, RegistryValueFault::kBadData);
    return;
  }
  bool deleted = false;
  uint32_t type = 0;
  RegistryValueFault fault = RegistryValueFault::kNone;
  DataEnd end = takeValueData(&line, inKey_ ? &valueData_ : nullptr, &type, &deleted, &fault);
  if (end == DataEnd::kContinues) {
    continuing_ = true;
    continuingKept_ = inKey_;
    valueName_ = name_;
    valueType_ = type;
    return;
  }
  if (end == DataEnd::kMalformed) {
    noteUnreadable(name_, fault);
    return;
  }
  if (deleted || !inKey_) {
    return;
  }
  keepValue(name_, type);
}

void RegistryKeyReader::finish() {
  if (encoding_ == Encoding::kUnknown) {
    decideEncoding(true);
  }
  if (highSurrogate_ != 0) {
    highSurrogate_ = 0;
    decoded_.clear();
    appendCode(0xFFFD);
    feedText(decoded_);
  }
  oddByte_ = -1;  // an odd last byte is dropped
  if (lineStarted_) {
    endLine();
  }
  if (continuing_) {
    // The file ended where the data would have gone on: the value is what was read.
    continuing_ = false;
    if (continuingKept_) {
      keepValue(valueName_, valueType_);
    }
  }
}

void parseRegistryKey(std::span<const uint8_t> file, std::string_view path,
                      RegistryKeyContents* key) {
  RegistryKeyReader reader(path, key);
  reader.feed(file);
  reader.finish();
}

bool readRegistryKey(const char* file, std::string_view path, RegistryKeyContents* key) {
  RegistryKeyReader reader(path, key);
  // Non-blocking, so that a FIFO in the file's place cannot hold the open.
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  try {
    // Each turn either reads bytes, counts an interruption or ends the loop; a file that
    // shows itself no export is read no further.
    std::vector<uint8_t> chunk(kRegistryReadChunk);
    int interruptions = 0;
    while (ok && !reader.refused()) {
      ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR && interruptions++ < 100) {
        continue;
      }
      if (n < 0) {
        ok = false;
      }
      if (n <= 0) {
        break;
      }
      reader.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
    }
    if (ok) {
      reader.finish();
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  if (!ok) {
    *key = RegistryKeyContents{};
  }
  return ok;
}

bool registryOpenKey(RegistryKey root, const char* path, RegistryKey* key) {
  if (root == nullptr || path == nullptr || key == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  try {
    auto record = std::make_unique<RegistryKeyRecord>();
    record->path = joinPath(root->path, path);
    if (!loadKey(record->path, &record->contents)) {
      return false;
    }
    if (!record->contents.exists) {
      setLastErrorCode(ENOENT);
      return false;
    }
    *key = record.release();
    return true;
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return false;
  }
}

bool registryQueryValue(RegistryKey key, const char* name, void* data, uint32_t* size) {
  if (key == nullptr || size == nullptr || (data == nullptr && *size != 0)) {
    setLastErrorCode(EINVAL);
    return false;
  }
  bool isDefault = name == nullptr || std::strcmp(name, "@") == 0;
  return withContents(key, [&](const RegistryKeyContents& contents) {
    const RegistryValue* value = findRegistryValue(contents, isDefault ? "" : name);
    if (value == nullptr) {
      setLastErrorCode(ENOENT);
      return false;
    }
    const std::vector<uint8_t>& bytes = value->data;
    if (bytes.size() > *size) {
      *size = static_cast<uint32_t>(bytes.size());
      setLastErrorCode(EMSGSIZE);
      return false;
    }
    if (!bytes.empty()) {
      std::memcpy(data, bytes.data(), bytes.size());
    }
    *size = static_cast<uint32_t>(bytes.size());
    return true;
  });
}

bool registryEnumValue(RegistryKey key, uint32_t index, char* name, uint32_t* nameSize,
                       uint32_t* type) {
  if (key == nullptr || name == nullptr || nameSize == nullptr || type == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  return withContents(key, [&](const RegistryKeyContents& contents) {
    if (index >= contents.values.size()) {
      setLastErrorCode(kRegistryNoMoreValues);
      return false;
    }
    const RegistryValue& value = contents.values[index];
    if (value.name.size() >= *nameSize) {
      setLastErrorCode(EMSGSIZE);
      return false;
    }
    std::memcpy(name, value.name.c_str(), value.name.size() + 1);
    *nameSize = static_cast<uint32_t>(value.name.size());
    *type = value.type;
    return true;
  });
}

RegistryValueFault registryValueFault(RegistryKey key, const char* name) {
  RegistryValueFault fault = RegistryValueFault::kNone;
  if (key == nullptr) {
    return fault;
  }
  std::string_view wanted = (name == nullptr || std::strcmp(name, "@") == 0) ? "" : name;
  withContents(key, [&](const RegistryKeyContents& contents) {
    auto unreadable = contents.unreadable.find(foldRegistryName(wanted));
    if (unreadable != contents.unreadable.end() && findRegistryValue(contents, wanted) == nullptr) {
      fault = unreadable->second;
    }
    return true;
  });
  return fault;
}

void registryCloseKey(RegistryKey key) {
  if (key != nullptr && key != HKEY_LOCAL_MACHINE) {
    delete key;
  }
}
