// The read-only registry, from a registry export file (see registry_file.h).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

// cursorNextLine splits the next physical line (without its LF and a CR before it) off
// `text` into `*line`; false when no text is left.
bool cursorNextLine(TextCursor* text, TextCursor* line) {
  if (cursorEmpty(*text)) {
    return false;
  }
  const void* end = std::memchr(text->data, '\n', text->len);
  size_t length =
      end == nullptr ? text->len : static_cast<size_t>(static_cast<const char*>(end) - text->data);
  *line = TextCursor{text->data, length};
  cursorSkip(text, end == nullptr ? length : length + 1);
  if (line->len > 0 && line->data[line->len - 1] == '\r') {
    line->len--;
  }
  return true;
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

// cursorTakeQuoted reads a quoted text with the escapes \\ and \" into `*text`. Fails on
// a missing closing quote or any other escape.
bool cursorTakeQuoted(TextCursor* in, std::string* text) {
  if (!cursorTake(in, '"')) {
    return false;
  }
  text->clear();
  char c = 0;
  while (cursorPeek(*in, &c)) {
    cursorSkip(in, 1);
    if (c == '"') {
      return true;
    }
    if (c == '\\') {
      char escaped = 0;
      if (!cursorPeek(*in, &escaped) || (escaped != '\\' && escaped != '"')) {
        return false;
      }
      cursorSkip(in, 1);
      c = escaped;
    }
    text->push_back(c);
  }
  return false;
}

// cursorAtValueEnd tells whether only blanks and perhaps a ; comment are left.
bool cursorAtValueEnd(TextCursor in) {
  cursorSkipBlanks(&in);
  return cursorEmpty(in) || cursorTake(&in, ';');
}

// takeHexBytes reads the comma-separated bytes of hex: data from `*line` into `*data`.
// A line whose rest is \ continues on the next line of `text`, which then becomes
// `*line`. Fails on anything that is not a byte.
bool takeHexBytes(TextCursor* text, TextCursor* line, std::vector<uint8_t>* data) {
  // Each turn consumes a byte or a line, so the loop ends with the text.
  for (;;) {
    cursorSkipBlanks(line);
    if (cursorAtValueEnd(*line)) {
      return true;
    }
    TextCursor rest = *line;
    if (cursorTake(&rest, '\\')) {
      cursorTrimRight(&rest);
      if (!cursorEmpty(rest)) {
        return false;
      }
      if (!cursorNextLine(text, line)) {
        return true;
      }
      continue;
    }
    uint32_t byte = 0;
    if (!cursorTakeHex(line, 2, &byte)) {
      return false;
    }
    data->push_back(static_cast<uint8_t>(byte));
    cursorSkipBlanks(line);
    if (!cursorTake(line, ',')) {
      char c = 0;
      if (cursorPeek(*line, &c) && c != '\\' && !cursorAtValueEnd(*line)) {
        return false;
      }
    }
  }
}

// takeValueData reads the data after "name"= into `*data`. Sets `*deleted` for the
// deletion form "name"=-. Fails on malformed data.
bool takeValueData(TextCursor* text, TextCursor* line, std::vector<uint8_t>* data, bool* deleted) {
  *deleted = false;
  data->clear();
  cursorSkipBlanks(line);
  char c = 0;
  if (!cursorPeek(*line, &c)) {
    return false;
  }
  if (c == '-') {
    cursorSkip(line, 1);
    *deleted = true;
    return cursorAtValueEnd(*line);
  }
  if (c == '"') {
    std::string value;
    if (!cursorTakeQuoted(line, &value)) {
      return false;
    }
    data->assign(value.begin(), value.end());
    data->push_back(0);
    return cursorAtValueEnd(*line);
  }
  if (cursorTakeWord(line, "dword:")) {
    uint32_t number = 0;
    if (!cursorTakeHex(line, 8, &number)) {
      return false;
    }
    for (int i = 0; i < 4; i++) {
      data->push_back(static_cast<uint8_t>(number >> (8 * i)));
    }
    return cursorAtValueEnd(*line);
  }
  if (cursorTakeWord(line, "hex")) {
    if (cursorTake(line, '(')) {
      uint32_t type = 0;
      if (!cursorTakeHex(line, 8, &type) || !cursorTake(line, ')')) {
        return false;
      }
    }
    if (!cursorTake(line, ':')) {
      return false;
    }
    return takeHexBytes(text, line, data);
  }
  return false;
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

bool isHeader(TextCursor line) {
  cursorTrimRight(&line);
  std::string_view text(line.data, line.len);
  return text == "Windows Registry Editor Version 5.00" || text == "REGEDIT4";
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

// decodeText returns the file's text as UTF-8, without a byte order mark.
std::string decodeText(std::span<const uint8_t> file) {
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xFE) {
    std::string text;
    text.reserve(file.size());
    size_t units = (file.size() - 2) / 2;
    auto unit = [&](size_t i) -> uint32_t {
      return static_cast<uint32_t>(file[2 + 2 * i]) | (static_cast<uint32_t>(file[3 + 2 * i]) << 8);
    };
    for (size_t i = 0; i < units; i++) {
      uint32_t code = unit(i);
      if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
          unit(i + 1) <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        i++;
      } else if (code >= 0xD800 && code <= 0xDFFF) {
        code = 0xFFFD;
      }
      appendUtf8(code, &text);
    }
    return text;
  }
  size_t skip = 0;
  if (file.size() >= 3 && file[0] == 0xEF && file[1] == 0xBB && file[2] == 0xBF) {
    skip = 3;
  }
  return std::string(reinterpret_cast<const char*>(file.data()) + skip, file.size() - skip);
}

bool isSameOrParent(std::string_view path, std::string_view section) {
  if (path.empty() || path == section) {
    return true;
  }
  return section.size() > path.size() && section.substr(0, path.size()) == path &&
         section[path.size()] == '\\';
}

// loadKey reads the file and the key `path` (normalized) out of it into `*key`.
// Returns false with the last-error code set when it cannot.
bool loadKey(std::string_view path, RegistryKeyContents* key) {
  try {
    *key = RegistryKeyContents{};
    std::vector<uint8_t> bytes;
    if (readRegistryFile(registryFilePath(), &bytes)) {
      parseRegistryKey(bytes, path, key);
    }
    return true;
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

void parseRegistryKey(std::span<const uint8_t> file, std::string_view path,
                      RegistryKeyContents* key) {
  key->exists = false;
  key->values.clear();
  std::string decoded = decodeText(file);
  TextCursor text{decoded.data(), decoded.size()};
  TextCursor line{nullptr, 0};

  bool headerSeen = false;
  // Whether the current section is the key asked for: its values are kept.
  bool inKey = false;
  std::string section;
  std::string name;
  std::vector<uint8_t> data;
  while (cursorNextLine(&text, &line)) {
    cursorSkipBlanks(&line);
    if (cursorAtValueEnd(line) && !headerSeen) {
      continue;  // blank lines (and comments) before the header
    }
    if (!headerSeen) {
      if (!isHeader(line)) {
        return;  // not a registry file
      }
      headerSeen = true;
      continue;
    }
    char first = 0;
    if (!cursorPeek(line, &first) || first == ';') {
      continue;
    }
    if (first == '[') {
      inKey = false;
      if (sectionPath(line, &section)) {
        if (isSameOrParent(path, section)) {
          key->exists = true;
        }
        inKey = section == path;
      }
      continue;
    }
    if (first == '@') {
      cursorSkip(&line, 1);
      name.clear();
    } else if (!cursorTakeQuoted(&line, &name)) {
      continue;
    }
    cursorSkipBlanks(&line);
    if (!cursorTake(&line, '=')) {
      continue;
    }
    bool deleted = false;
    if (!takeValueData(&text, &line, &data, &deleted) || deleted || !inKey) {
      continue;
    }
    key->values[foldRegistryName(name)] = data;
  }
}

bool readRegistryFile(const char* path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  // Non-blocking, so that a FIFO in the file's place cannot hold the open.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
            static_cast<uint64_t>(info.st_size) <= kRegistryFileSizeLimit;
  if (ok) {
    bytes->reserve(static_cast<size_t>(info.st_size));
    // Reading goes on past the size seen, to one byte more than the limit, so that a
    // file that grew past the limit meanwhile is refused too. Each turn either adds
    // bytes, counts an interruption or ends the loop.
    uint8_t chunk[65536];
    int interruptions = 0;
    while (bytes->size() <= kRegistryFileSizeLimit) {
      size_t want = std::min(sizeof chunk, kRegistryFileSizeLimit + 1 - bytes->size());
      ssize_t n = read(fd, chunk, want);
      if (n < 0 && errno == EINTR && interruptions++ < 100) {
        continue;
      }
      if (n < 0) {
        ok = false;
      }
      if (n <= 0) {
        break;
      }
      bytes->insert(bytes->end(), chunk, chunk + n);
    }
    if (bytes->size() > kRegistryFileSizeLimit) {
      ok = false;
    }
  }
  close(fd);
  if (!ok) {
    bytes->clear();
  }
  return ok;
}

const char* registryFilePath() {
  const char* path = std::getenv("PELLAMY_REGISTRY");
  return (path == nullptr || path[0] == '\0') ? kDefaultRegistryFile : path;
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
  try {
    RegistryKeyContents rootContents;
    const RegistryKeyContents* contents = &key->contents;
    if (key == HKEY_LOCAL_MACHINE) {
      if (!loadKey(std::string_view(), &rootContents)) {
        return false;
      }
      contents = &rootContents;
    }
    std::string folded =
        (name == nullptr || std::strcmp(name, "@") == 0) ? std::string() : foldRegistryName(name);
    auto found = contents->values.find(folded);
    if (found == contents->values.end()) {
      setLastErrorCode(ENOENT);
      return false;
    }
    const std::vector<uint8_t>& bytes = found->second;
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
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return false;
  }
}

void registryCloseKey(RegistryKey key) {
  if (key != nullptr && key != HKEY_LOCAL_MACHINE) {
    delete key;
  }
}
