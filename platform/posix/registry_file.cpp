// Reading one key out of a registry export file (registry_file.h).
#include "platform/posix/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// isSameOrParent says whether the key `path` is the key of the section `section` or one
// of its parents, which a section implies.
bool isSameOrParent(std::string_view path, std::string_view section) {
  if (path.empty() || path == section) {
    return true;
  }
  return section.size() > path.size() && section.substr(0, path.size()) == path &&
         section[path.size()] == '\\';
}

}  // namespace

const RegistryValue* findRegistryValue(const RegistryKeyContents& key, std::string_view name) {
  auto found = key.positions.find(foldRegistryName(name));
  return found == key.positions.end() ? nullptr : &key.values[found->second];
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
