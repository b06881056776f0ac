// The registry read from a registry export file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/posix/registry_file.h"
#include "platform/registry.h"
#include "tests/registry_query.h"
#include "tests/test_support.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

using registrytest::fixture;
using testsupport::ScopedEnvironment;
using testsupport::TempFile;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using registrytest::expectBadArgumentsFail;
using registrytest::expectBuffersOfEverySize;
using registrytest::expectOpens;
using registrytest::expectOpensRelativeToAnOpenKey;
using registrytest::expectValue;
using registrytest::expectValuesListed;
using registrytest::kCommunitiesKey;
using registrytest::kSharedValueCases;
using registrytest::kValuesKey;
using registrytest::query;
using registrytest::QueryResult;
using registrytest::ValueCase;

struct KeyCase {
  const char* file;
  const char* key;
  bool exists;
};

const KeyCase kKeyCases[] = {
    {"values.reg", kValuesKey, true},
    {"values.reg", "software\\TEST\\values", true},
    {"values.reg", "\\Software\\Test\\Values\\", true},  // outer backslashes do not count
    {"values.reg", "Software\\Test", true},              // implied by its subkey
    {"values.reg", "Software", true},
    {"values.reg", "Software\\Test\\Val", false},  // a prefix of a name is not a key
    {"values.reg", "Software\\Test\\Values\\Sub", false},
    {"values.reg", "Software\\\\Test\\Values", false},
    {"case.reg", "Software\\Test\\Deep\\Below", true},
    {"case.reg", "Software\\Test\\Trailing", true},
    {"garbage.reg", "Software\\Test\\Unclosed", false},
    {"garbage.reg", "X\\Software\\Test\\Garbage", false},  // [HKEY_LOCAL_MACHINEX\...] is not ours
    {"no-communities-key.reg", "System\\CurrentControlSet\\Services\\snmp\\parameters", true},
    {"no-communities-key.reg", kCommunitiesKey, false},  // only under another hive
    {"no-header.reg", kValuesKey, false},
    {"does-not-exist.reg", kValuesKey, false},
    {"does-not-exist.reg", "", false},
};

TEST(Registry, OpensTheKeysOfTheFile) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.key);
    ScopedEnvironment file("PELLAMY_REGISTRY", fixture(c.file));
    expectOpens(c.key, c.exists, ENOENT);
  }
}

// The reader's own cases, beside the ones both systems share: data the registry editors
// would store otherwise, and the syntax of the file.
const ValueCase kReaderValueCases[] = {
    {"values.reg", kValuesKey, "Expand", true, "%\0A\0%\0\0\0"sv},
    {"values.reg", kValuesKey, "Multi", true, "a\0\0\0b\0\0\0\0\0"sv},
    {"values.reg", kValuesKey, "Indented", true, "blanks around\0"sv},
    {"values.reg", kValuesKey, "Utf8", true,
     "Gr\xc3\xbc\xc3\x9f"
     "e\0"sv},

    {"case.reg", "software\\test\\MIXEDCASE", "servicetrap", true, "last\0"sv},
    {"case.reg", "Software\\Test\\MixedCase", "Kept", true, "kept\0"sv},
    {"case.reg", "Software\\Test\\MixedCase", "ADDED", true, "added\0"sv},
    {"case.reg", "Software\\Test\\Deep\\Below\\Here", "Leaf", true, "leaf\0"sv},
    {"case.reg", "Software\\Test\\Deep\\Below", "Leaf", false, ""sv},
    {"case.reg", "Software\\Test\\Trailing\\", "Slash", true, "slash\0"sv},

    {"garbage.reg", "Software\\Test\\Garbage", "Good", true, "good\0"sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Good2", true, "good2\0"sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Good3", true, "good3\0"sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Good4", true, "good4\0"sv},
    {"garbage.reg", "Software\\Test\\Garbage", "NoEquals", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Unclosed", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "BadEscape", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "BadDword", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "LongDword", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "BadHex", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "TwoBytesNoComma", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Trailer", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Unknown", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "Deleted", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "AfterBadSection", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "AfterDeletion", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "OtherHive", false, ""sv},
    {"garbage.reg", "Software\\Test\\Garbage", "LookAlikeHive", false, ""sv},

    {"utf8-bom.reg", kValuesKey, "Text", true, "plain\0"sv},
    {"utf8-bom.reg", kValuesKey, "Bytes", true, "\x01\x02"sv},
    {"truncated-hex.reg", kValuesKey, "Text", true, "plain\0"sv},
    {"truncated-hex.reg", kValuesKey, "Wrapped", true, "\x01\x02\x03"sv},
    {"truncated-string.reg", kValuesKey, "Text", true, "plain\0"sv},
    {"truncated-string.reg", kValuesKey, "Cut", false, ""sv},
};

TEST(Registry, QueriesTheValuesOfTheFile) {
  std::vector<ValueCase> cases(std::begin(kSharedValueCases), std::end(kSharedValueCases));
  cases.insert(cases.end(), std::begin(kReaderValueCases), std::end(kReaderValueCases));
  for (const ValueCase& c : cases) {
    ScopedEnvironment file("PELLAMY_REGISTRY", fixture(c.file));
    expectValue(c, ENOENT);
  }
}

// The example in the README and the one installed as documentation are the same file.
TEST(Registry, ExampleMatchesTheInstalledOne) {
  std::string example = readBytes(fixture("example.reg"));
  ASSERT_FALSE(example.empty());
  EXPECT_EQ(example, readBytes(std::string(PELLAMY_FIXTURES) + "/../../examples/registry.reg"));
  std::string readme = readBytes(std::string(PELLAMY_FIXTURES) + "/../../README.md");
  EXPECT_NE(std::string::npos, readme.find(example)) << "README.md does not show example.reg";
}

// A buffer too small gets nothing at all and learns the size needed; a buffer large
// enough gets the data and nothing after it.
TEST(Registry, DataLargerThanTheBufferWritesNothing) {
  ScopedEnvironment file("PELLAMY_REGISTRY", fixture("values.reg"));
  expectBuffersOfEverySize(EMSGSIZE, true);
}

std::string utf16le(std::u16string_view text, bool withBom) {
  std::string bytes;
  if (withBom) {
    bytes += "\xff\xfe";
  }
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// What the Windows registry editor writes: UTF-16LE with a BOM and CR LF line ends.
TEST(Registry, ReadsUtf16Files) {
  const std::u16string kText =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\r\n"
      u"\"Text\"=\"plain\"\r\n"
      u"\"Gr\u00fc\u00dfe\"=\"\u00c4rger \u20ac \U0001D11E\"\r\n"
      u"\"Wrapped\"=hex:01,02,\\\r\n  03\r\n"
      u"\"Number\"=dword:00000102\r\n";
  struct Utf16Case {
    const char* tag;
    std::string bytes;
    const char* name;
    bool found;
    std::string_view data;
  };
  const Utf16Case kCases[] = {
      {"text", utf16le(kText, true), "Text", true, "plain\0"sv},
      {"non-ascii", utf16le(kText, true),
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       true, "\xc3\x84rger \xe2\x82\xac \xf0\x9d\x84\x9e\0"sv},
      {"wrapped", utf16le(kText, true), "Wrapped", true, "\x01\x02\x03"sv},
      {"dword", utf16le(kText, true), "Number", true, "\x02\x01\x00\x00"sv},
      // A lone surrogate becomes U+FFFD; an odd last byte is dropped.
      {"lone surrogate", utf16le(kText + u"\"Lone\"=\"a\xd800z\"\r\n", true) + "\x41", "Lone", true,
       "a\xef\xbf\xbdz\0"sv},
      {"no bom", utf16le(kText, false), "Text", false, ""sv},
  };
  for (const Utf16Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    TempFile temp(c.tag, c.bytes);
    ScopedEnvironment file("PELLAMY_REGISTRY", temp.path());
    QueryResult result = query(kValuesKey, c.name);
    if (!c.found) {
      EXPECT_FALSE(result.opened);
      EXPECT_EQ(static_cast<uint32_t>(ENOENT), result.openError);
      continue;
    }
    ASSERT_TRUE(result.opened);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(c.data, result.data);
  }
}

TEST(Registry, ListsValuesInOrder) {
  ScopedEnvironment file("PELLAMY_REGISTRY", fixture("order.reg"));
  expectValuesListed(ENOENT, EMSGSIZE);
}

// The order is the file's, whatever the names: a value named again keeps its place and
// its first spelling, and takes the later line's type and data. Deletions and malformed
// lines are no values.
TEST(Registry, ListsValuesInTheFilesOrder) {
  const std::string kText =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\n"
      "\"zulu\"=dword:00000008\n"
      "\"Twice\"=\"first\"\n"
      "\"gone\"=-\n"
      "\"broken\"=dword:\n"
      "\"alpha\"=hex(4):04,00,00,00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test\\Other]\n"
      "\"elsewhere\"=dword:00000008\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\n"
      "\"TWICE\"=dword:00000010\n"
      "\"wrapped\"=hex(0):01,\\\n  02\n";
  struct Listed {
    std::string name;
    uint32_t type;
    std::string data;
  };
  const std::vector<Listed> kExpected = {
      {"zulu", kRegistryDword, "\x08\0\0\0"s},
      {"Twice", kRegistryDword, "\x10\0\0\0"s},
      {"alpha", kRegistryDword, "\x04\0\0\0"s},
      {"wrapped", 0, "\x01\x02"s},
  };
  TempFile temp("order", kText);
  ScopedEnvironment file("PELLAMY_REGISTRY", temp.path());
  RegistryKey key = nullptr;
  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  std::vector<Listed> listed;
  char name[64];
  uint32_t size = sizeof name;
  uint32_t type = 0;
  for (uint32_t index = 0; registryEnumValue(key, index, name, &size, &type); index++) {
    ASSERT_LT(index, 10u);
    char data[16];
    uint32_t dataSize = sizeof data;
    ASSERT_TRUE(registryQueryValue(key, name, data, &dataSize)) << name;
    listed.push_back({std::string(name, size), type, std::string(data, dataSize)});
    size = sizeof name;
  }
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), getLastErrorCode());
  registryCloseKey(key);
  ASSERT_EQ(kExpected.size(), listed.size());
  for (size_t i = 0; i < kExpected.size(); i++) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(kExpected[i].name, listed[i].name);
    EXPECT_EQ(kExpected[i].type, listed[i].type);
    EXPECT_EQ(kExpected[i].data, listed[i].data);
  }

  // The root's values are read when they are listed, as when they are queried.
  TempFile rootFile("root", "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"top\"=\"x\"\n");
  ScopedEnvironment rootRegistry("PELLAMY_REGISTRY", rootFile.path());
  size = sizeof name;
  ASSERT_TRUE(registryEnumValue(HKEY_LOCAL_MACHINE, 0, name, &size, &type));
  EXPECT_STREQ("top", name);
  EXPECT_EQ(kRegistryString, type);
}

TEST(Registry, BadArgumentsFail) {
  ScopedEnvironment file("PELLAMY_REGISTRY", fixture("values.reg"));
  expectBadArgumentsFail();
}

TEST(Registry, OpensRelativeToAnOpenKey) {
  ScopedEnvironment file("PELLAMY_REGISTRY", fixture("values.reg"));
  expectOpensRelativeToAnOpenKey(ENOENT);
}

// An open handle keeps the values it was opened with; the next open reads the file anew.
TEST(Registry, HandleKeepsItsCopy) {
  TempFile temp("copy", readBytes(fixture("values.reg")));
  ScopedEnvironment file("PELLAMY_REGISTRY", temp.path());
  RegistryKey key = nullptr;
  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  {
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\n"
           "\"Text\"=\"changed\"\n";
  }
  char data[16];
  uint32_t size = sizeof data;
  ASSERT_TRUE(registryQueryValue(key, "Text", data, &size));
  EXPECT_EQ("plain\0"sv, std::string_view(data, size));
  registryCloseKey(key);

  EXPECT_EQ("changed\0"sv, query(kValuesKey, "Text").data);
  std::remove(temp.path().c_str());
  QueryResult gone = query(kValuesKey, "Text");
  EXPECT_FALSE(gone.opened);
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), gone.openError);
}

// A folder and a FIFO read as no keys; neither blocks.
TEST(Registry, UnreadableFilesHoldNoKeys) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\n"
      "\"Text\"=\"plain\"\n;";

  std::string folder = testing::TempDir() + "registry_test_dir_" + std::to_string(getpid());
  std::filesystem::create_directory(folder);
  std::string emptyFifo = folder + "/empty.reg";
  std::string fullFifo = folder + "/full.reg";
  ASSERT_EQ(0, mkfifo(emptyFifo.c_str(), 0600)) << std::strerror(errno);
  ASSERT_EQ(0, mkfifo(fullFifo.c_str(), 0600)) << std::strerror(errno);
  // A whole registry text waits in the second FIFO, its writer gone: the pipe keeps it
  // while this end stays open, and a reader would get it and then the end of file.
  int keep = open(fullFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, keep) << std::strerror(errno);
  int writer = open(fullFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, writer) << std::strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(head.size()), write(writer, head.data(), head.size()));
  close(writer);
  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"a folder", folder},
      {"a FIFO without a writer", emptyFifo},
      {"a FIFO holding a registry text", fullFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnvironment file("PELLAMY_REGISTRY", c.path);
    QueryResult result;
    bool blocked = false;
    {
      // An open that blocks is let go by a writer arriving, so that the test fails
      // instead of hanging.
      testsupport::Watchdog watchdog(std::chrono::seconds(10), [&c] {
        int arriving = open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (arriving >= 0) {
          close(arriving);
        }
      });
      std::thread reader([&result] { result = query(kValuesKey, "Text"); });
      reader.join();
      blocked = watchdog.fired();
    }
    EXPECT_FALSE(blocked) << "reading the registry blocked";
    EXPECT_FALSE(result.opened);
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), result.openError);
  }
  close(keep);
  std::filesystem::remove_all(folder);
}

// Filler of many keys, as an export of a whole machine has them: sections, strings,
// numbers and wrapped hex data.
std::string fillerKeys(size_t bytes) {
  std::string text;
  for (size_t n = 0; text.size() < bytes; n++) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Filler\\Key" + std::to_string(n) + "]\r\n";
    text += "\"Name\"=\"filler value " + std::to_string(n) + "\"\r\n";
    text += "\"Count\"=dword:0000002a\r\n";
    text += "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\r\n";
    text += "  14,15,16,17,18,19,1a,1b,1c,1d,1e,1f\r\n\r\n";
  }
  return text;
}

// Files past any size the reader once refused, UTF-8 and UTF-16, with the key asked
// for split between the start and the end: read in one pass, the halves merge.
TEST(Registry, LargeFilesAreReadWhole) {
  const std::u16string kHead =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\r\n\"Early\"=\"first\"\r\n\r\n";
  const std::u16string kTail =
      u"[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\r\n\"Late\"=\"\u00e9nd\"\r\n";
  std::string filler = fillerKeys(17 * 1024 * 1024);
  std::u16string filler16(filler.begin(), filler.end());  // ASCII
  std::string utf8Head(kHead.begin(), kHead.end());
  std::string utf8Tail =
      "[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\r\n\"Late\"=\"\xc3\xa9nd\"\r\n";
  struct LargeCase {
    const char* tag;
    std::string bytes;
  };
  const LargeCase kCases[] = {
      {"utf-8", utf8Head + filler + utf8Tail},
      {"utf-16", utf16le(kHead + filler16 + kTail, true)},
  };
  for (const LargeCase& c : kCases) {
    SCOPED_TRACE(c.tag);
    TempFile temp(c.tag, c.bytes);
    ScopedEnvironment file("PELLAMY_REGISTRY", temp.path());
    // One open, one pass, both halves.
    RegistryKey key = nullptr;
    ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
    for (auto [name, data] :
         {std::pair{"Early", "first\0"sv}, std::pair{"Late", "\xc3\xa9nd\0"sv}}) {
      char buffer[16];
      uint32_t size = sizeof buffer;
      ASSERT_TRUE(registryQueryValue(key, name, buffer, &size)) << name;
      EXPECT_EQ(data, std::string_view(buffer, size));
    }
    registryCloseKey(key);
    EXPECT_EQ("filler value 12345\0"sv, query("Software\\Filler\\Key12345", "Name").data);
  }
}

TEST(Registry, DefaultFileWhenUnsetOrEmpty) {
  {
    ScopedEnvironment file("PELLAMY_REGISTRY", "");
    EXPECT_STREQ("/etc/pellamy/registry.reg", registryFileSetting());
  }
  {
    ScopedEnvironment file("PELLAMY_REGISTRY", nullptr);
    EXPECT_STREQ("/etc/pellamy/registry.reg", registryFileSetting());
  }
  ScopedEnvironment file("PELLAMY_REGISTRY", "/some/where.reg");
  EXPECT_STREQ("/some/where.reg", registryFileSetting());
}

// The fixtures and a UTF-16 file with a surrogate pair and wrapped hex data: the seeds
// of the tests that cut and mutate files.
std::vector<std::string> registrySeeds() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(fixture(""))) {
    seeds.push_back(readBytes(entry.path().string()));
  }
  seeds.push_back(
      utf16le(u"Windows Registry Editor Version 5.00\r\n"
              u"[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\r\n"
              u"\"Text\"=\"\u00e4\U0001D11E\"\r\n\"B\"=hex:01,\\\r\n 02\r\n",
              true));
  return seeds;
}

const std::string kSeedPaths[] = {normalizeRegistryPath(kValuesKey),
                                  normalizeRegistryPath(kCommunitiesKey),
                                  normalizeRegistryPath("Software\\Test\\Garbage"), std::string()};

// mutate applies one to eight seeded random edits to `bytes`.
void mutate(std::mt19937& random, std::string* bytes) {
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
  const std::string kSpecial = "[]\"\\=@,:;-()\r\n\t hexdword0123456789abcdefHKEY_LOCAL_MACHINE";
  size_t edits = 1 + below(8);
  for (size_t e = 0; e < edits; e++) {
    size_t at = below(bytes->size() + 1);
    switch (below(6)) {
      case 0:  // flip bits
        if (at < bytes->size()) {
          (*bytes)[at] = static_cast<char>((*bytes)[at] ^ (1 << below(8)));
        }
        break;
      case 1:  // insert a character that means something to the parser
        bytes->insert(at, 1, kSpecial[below(kSpecial.size())]);
        break;
      case 2:  // insert any byte
        bytes->insert(at, 1, static_cast<char>(below(256)));
        break;
      case 3:  // delete a run
        bytes->erase(at, below(16));
        break;
      case 4:  // duplicate a run
        bytes->insert(at, bytes->substr(at, below(32)));
        break;
      default:  // truncate
        bytes->resize(at);
        break;
    }
  }
}

// dataByName gives the data of each value of `key` by its case-folded name.
std::map<std::string, std::vector<uint8_t>> dataByName(const RegistryKeyContents& key) {
  std::map<std::string, std::vector<uint8_t>> data;
  for (const RegistryValue& value : key.values) {
    data[foldRegistryName(value.name)] = value.data;
  }
  return data;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Every prefix of every seed, and a few thousand seeded random mutations of them,
// parse without reading outside the bytes (run under AddressSanitizer) and without
// making up data longer than the text could hold.
TEST(Registry, MalformedFilesNeverOverrun) {
  std::vector<std::string> seeds = registrySeeds();
  ASSERT_FALSE(seeds.empty());
  auto check = [&](const std::string& bytes) {
    for (const std::string& path : kSeedPaths) {
      RegistryKeyContents key;
      parseRegistryKey(bytesOf(bytes), path, &key);
      for (const RegistryValue& value : key.values) {
        ASSERT_LE(value.data.size(), 2 * bytes.size() + 4) << value.name;
      }
    }
  };

  for (const std::string& seed : seeds) {
    for (size_t length = 0; length <= seed.size(); length++) {
      // A copy of exactly the prefix, so that ASan sees any read past its end.
      check(seed.substr(0, length));
    }
  }
  std::mt19937 random(20261222);
  for (int round = 0; round < 4000; round++) {
    std::string bytes = seeds[random() % seeds.size()];
    mutate(random, &bytes);
    check(bytes);
  }
}

// readInParts feeds `bytes` to a reader in parts whose sizes come from `sizes` in turn
// (each part a copy of its own, so that ASan sees a read past it).
RegistryKeyContents readInParts(const std::string& bytes, const std::string& path,
                                const std::vector<size_t>& sizes) {
  RegistryKeyContents key;
  RegistryKeyReader reader(path, &key);
  size_t at = 0;
  for (size_t turn = 0; at < bytes.size(); turn++) {
    std::string part = bytes.substr(at, sizes[turn % sizes.size()]);
    reader.feed(bytesOf(part));
    at += part.size();
  }
  reader.finish();
  return key;
}

// However the file is cut into reads (inside a UTF-16 unit or surrogate pair, a byte
// order mark, between CR and LF, inside a wrapped hex value), the key read is the one
// read from the whole file.
TEST(Registry, ReadsTheSameWhereverTheReadsAreCut) {
  std::vector<std::string> files = registrySeeds();
  std::mt19937 random(20261224);
  for (int round = 0; round < 1000; round++) {
    std::string bytes = files[random() % files.size()];
    mutate(random, &bytes);
    files.push_back(bytes);
  }
  for (size_t i = 0; i < files.size(); i++) {
    const std::string& bytes = files[i];
    std::vector<size_t> randomSizes;
    for (int n = 0; n < 16; n++) {
      randomSizes.push_back(1 + random() % 9);
    }
    for (const std::string& path : kSeedPaths) {
      RegistryKeyContents whole;
      parseRegistryKey(bytesOf(bytes), path, &whole);
      for (const std::vector<size_t>& sizes :
           {std::vector<size_t>{1}, std::vector<size_t>{2}, std::vector<size_t>{3}, randomSizes}) {
        SCOPED_TRACE("file " + std::to_string(i) + " key [" + path + "] first part " +
                     std::to_string(sizes[0]));
        RegistryKeyContents parts = readInParts(bytes, path, sizes);
        ASSERT_EQ(whole.exists, parts.exists);
        ASSERT_TRUE(whole.values == parts.values);
      }
    }
  }
}

// A value line of the key that does not read is passed over, but the reader keeps why,
// for the message that tells of it: the last such line of the value, until a line
// reads. Nothing is told of values that read, are missing, or are in another key.
TEST(Registry, TellsWhyAValueCannotBeRead) {
  const std::string kKey =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\n";
  struct Case {
    const char* tag;
    std::string lines;  // after the key's section line
    RegistryValueFault fault;
    bool found;  // by registryQueryValue
  };
  const Case cases[] = {
      {"an escape other than \\\\ and \\\"", "\"V\"=\"a\\tb\"\n", RegistryValueFault::kBadEscape,
       false},
      {"no closing quote", "\"V\"=\"public\n", RegistryValueFault::kNoClosingQuote, false},
      {"no closing quote at the end of the file", "\"V\"=\"public",
       RegistryValueFault::kNoClosingQuote, false},
      {"text after the closing quote", "\"V\"=\"pub\"lic\"\n", RegistryValueFault::kBadData, false},
      {"no equals sign", "\"V\" \"public\"\n", RegistryValueFault::kBadData, false},
      {"a dword of no digits", "\"V\"=dword:xyz\n", RegistryValueFault::kBadData, false},
      {"a type the file has not", "\"V\"=qword:01\n", RegistryValueFault::kBadData, false},
      {"a hex continuation that does not read", "\"V\"=hex:01,\\\n  zz\n",
       RegistryValueFault::kBadData, false},
      {"the last line of the value counts", "\"V\"=\"a\\tb\"\n\"v\"=\"open\n",
       RegistryValueFault::kNoClosingQuote, false},
      {"a line that reads, after one that does not", "\"V\"=\"a\\tb\"\n\"V\"=\"fine\"\n",
       RegistryValueFault::kNone, true},
      {"a line that does not read, after one that does", "\"V\"=\"fine\"\n\"V\"=\"a\\tb\"\n",
       RegistryValueFault::kNone, true},
      {"a value that reads", "\"V\"=\"fine\"\n", RegistryValueFault::kNone, true},
      {"a deletion", "\"V\"=-\n", RegistryValueFault::kNone, false},
      {"no line of the value", "\"W\"=\"a\\tb\"\n", RegistryValueFault::kNone, false},
      {"a line of another key", "[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"V\"=\"a\\tb\"\n",
       RegistryValueFault::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    TempFile temp("fault", kKey + c.lines);
    ScopedEnvironment file("PELLAMY_REGISTRY", temp.path());
    RegistryKey key = nullptr;
    ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
    EXPECT_EQ(c.fault, registryValueFault(key, "V"));
    char data[16];
    uint32_t size = sizeof data;
    setLastErrorCode(0);
    bool found = registryQueryValue(key, "V", data, &size);
    // A value that cannot be read is missing, as the file's lines that do not read are.
    EXPECT_EQ(c.found, found);
    if (!found) {
      EXPECT_EQ(static_cast<uint32_t>(ENOENT), getLastErrorCode());
    }
    registryCloseKey(key);
  }
  EXPECT_EQ(RegistryValueFault::kNone, registryValueFault(nullptr, "V"));
}

// The bytes this process has read so far (rchar of /proc/self/io).
uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") {
      return value;
    }
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A file whose first line shows it to be no export is refused as soon as that shows,
// however large: files of 2 GiB (sparse, so that they take no room) are read no
// further than their first chunk. Blank lines and comments before the header are no
// reason to refuse.
TEST(Registry, RefusesAFileThatIsNoExportWithoutReadingIt) {
  constexpr off_t kTwoGiB = off_t{2} << 30;
  struct Case {
    const char* tag;
    std::string start;  // the file's first bytes; NUL bytes after them to 2 GiB
    bool opens;
  };
  const Case cases[] = {
      {"NUL bytes", "", false},
      {"a text", "This is no registry export.\n", false},
      {"another header", "Windows Registry Editor Version 4.00\r\n", false},
      {"a header with more after it", "REGEDIT4 and more\n", false},
      {"a header in UTF-16 without its mark", std::string("R\0E\0G\0E\0D\0I\0T\0004\0\r\0\n\0", 20),
       false},
      {"blank lines and a comment, then the header", "\n  \n; a comment\n\xef\xbb\xbfREGEDIT4\n",
       false},
      {"a BOM, blank lines and a comment, then the header",
       "\xef\xbb\xbf\n  \r\n; a comment\nREGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\n"
       "\"Text\"=\"plain\"\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    TempFile temp("large", c.start);
    if (!c.opens) {
      ASSERT_EQ(0, truncate(temp.path().c_str(), kTwoGiB)) << std::strerror(errno);
    }
    ScopedEnvironment file("PELLAMY_REGISTRY", temp.path());
    uint64_t before = bytesReadSoFar();
    QueryResult result = query(kValuesKey, "Text");
    uint64_t read = bytesReadSoFar() - before;
    EXPECT_EQ(c.opens, result.opened);
    if (!c.opens) {
      EXPECT_EQ(static_cast<uint32_t>(ENOENT), result.openError);
      EXPECT_LE(read, 2 * kRegistryReadChunk) << "the file was read on";
    }
  }
}

// Lines past the line limit: held whole where they are values of the key asked for,
// passed over unread elsewhere. Each file is read whole and in reads of a chunk.
TEST(Registry, LongLines) {
  const std::string kHeader = "Windows Registry Editor Version 5.00\r\n";
  const std::string kKey = "[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]\r\n";
  const std::string kOther = "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n";
  const std::string kText = "\"Text\"=\"plain\"\r\n";
  const std::string kLong(kRegistryLineLimit + 10, 'a');
  const std::string kHeaderLine = "Windows Registry Editor Version 5.00";
  const std::string kHeaderAtLimit =
      kHeaderLine + std::string(kRegistryLineLimit - kHeaderLine.size(), ' ');
  std::string hexBytes;
  for (size_t i = 0; i < kRegistryLineLimit / 3 + 10; i++) {
    hexBytes += "ab,";
  }
  hexBytes += "ab";
  const std::vector<uint8_t> kHexData(kRegistryLineLimit / 3 + 11, 0xab);
  std::vector<uint8_t> kLongText(kLong.begin(), kLong.end());
  kLongText.push_back(0);
  std::vector<uint8_t> continued = kHexData;
  continued.insert(continued.begin(), 0x01);
  const std::vector<uint8_t> kPlain = {'p', 'l', 'a', 'i', 'n', 0};

  struct LongCase {
    const char* tag;
    std::string text;
    bool exists;
    std::map<std::string, std::vector<uint8_t>> values;
  };
  const LongCase kCases[] = {
      {"a long string in another key",
       kHeader + kOther + "\"Big\"=\"" + kLong + "\"\r\n" + kKey + kText,
       true,
       {{"text", kPlain}}},
      {"a long string kept",
       kHeader + kKey + "\"Big\"=\"" + kLong + "\"\r\n",
       true,
       {{"big", kLongText}}},
      {"a long hex line kept",
       kHeader + kKey + "\"Hex\"=hex:" + hexBytes + "\r\n",
       true,
       {{"hex", kHexData}}},
      {"a long continuation kept",
       kHeader + kKey + "\"Hex\"=hex:01,\\\r\n  " + hexBytes + "\r\n" + kText,
       true,
       {{"hex", continued}, {"text", kPlain}}},
      {"a long comment in the key",
       kHeader + kKey + ";" + kLong + "\r\n" + kText,
       true,
       {{"text", kPlain}}},
      {"a long unreadable line in the key",
       kHeader + kKey + kLong + "\r\n" + kText,
       true,
       {{"text", kPlain}}},
      {"a long section line ends the key",
       kHeader + kKey + "[HKEY_LOCAL_MACHINE\\" + kLong + "]\r\n" + kText,
       true,
       {}},
      {"a long line before the header", kLong + "\r\n" + kHeader + kKey + kText, false, {}},
      {"a long comment before the header",
       ";" + kLong + "\r\n" + kHeader + kKey + kText,
       true,
       {{"text", kPlain}}},
      // Passed over, the long line continues nothing: the section after it is read as one.
      {"a long continuation in another key",
       kHeader + kOther + "\"X\"=hex:01,\\\r\n  " + hexBytes + ",\\\r\n" + kKey + kText,
       true,
       {{"text", kPlain}}},
      {"a header of the limit's length before CR LF",
       kHeaderAtLimit + "\r\n" + kKey + kText,
       true,
       {{"text", kPlain}}},
      {"leading blanks do not count",
       kHeader + kKey + std::string(kRegistryLineLimit + 10, ' ') + kText,
       true,
       {{"text", kPlain}}},
  };
  const std::string path = normalizeRegistryPath(kValuesKey);
  for (const LongCase& c : kCases) {
    SCOPED_TRACE(c.tag);
    RegistryKeyContents whole;
    parseRegistryKey(bytesOf(c.text), path, &whole);
    EXPECT_EQ(c.exists, whole.exists);
    EXPECT_EQ(c.values, dataByName(whole));
    RegistryKeyContents parts = readInParts(c.text, path, {kRegistryReadChunk});
    EXPECT_EQ(c.exists, parts.exists);
    EXPECT_EQ(c.values, dataByName(parts));
  }
}

}  // namespace
