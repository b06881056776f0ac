// Discovery of the agent's community and name, and the local computer name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/settings.h"
#include "platform/computer_name.h"
#include "platform/last_error.h"
#include "tests/output_capture.h"
#include "tests/registry_query.h"
#include "tests/support/test_system.h"
#include "tests/test_support.h"

namespace {

using registrytest::fixture;
using testsupport::ScopedEnvironment;
using testsupport::TempFile;

constexpr char kCommunitiesSection[] =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\snmp\\parameters\\"
    "ValidCommunities]\n";

// Value "1" as hex: data of `count` bytes 'a', without a NUL.
std::string hexCommunity(size_t count) {
  std::string text = std::string(kCommunitiesSection) + "\"1\"=hex:";
  for (size_t i = 0; i < count; i++) {
    text += i == 0 ? "61" : (i % 16 == 0 ? ",\\\n  61" : ",61");
  }
  return text + "\n";
}

std::string stringCommunity(const std::string& community) {
  return std::string(kCommunitiesSection) + "\"1\"=\"" + community + "\"\n";
}

std::vector<std::string> splitLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(output.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

enum class Outcome { kNoKey, kNoValue, kFound };

struct DiscoveryCase {
  const char* tag;
  std::string registryText;  // written to a file of its own unless `file` is set
  const char* file;          // a fixture, or "missing" for no file at all
  Outcome outcome;
  std::string community;
  std::string unreadable{};  // why value "1" cannot be read, told on standard error; or ""
};

const std::string kLongName(511, 'c');

// The communities as the SNMP service of Windows 2000 and later keeps them: values
// named after the communities, with their rights as REG_DWORD data (4 read-only, 8
// read-write, 16 read-create). The names are in the order of the file and of the
// alphabet at once: Wine lists a key's values by name.
std::string byRights(const std::string& values) {
  return std::string(kCommunitiesSection) + values;
}

// Wine's order, by name, differs from the file's here: "zeta" comes first in the file.
const char* const kFirstInTheKeysOrder = testsys::runningUnderWine() ? "alpha" : "zeta";

const DiscoveryCase kDiscoveryCases[] = {
    {"public", "", "communities.reg", Outcome::kFound, "public"},
    {"no key", "", "no-communities-key.reg", Outcome::kNoKey, ""},
    {"no file", "", "missing", Outcome::kNoKey, ""},
    // Values "2" and up are never used in place of "1".
    {"only 2 and 3", "", "only-second-community.reg", Outcome::kNoValue, ""},
    // No data: an empty name, not the key path the query was built from.
    {"empty data", "", "empty-community.reg", Outcome::kFound, ""},
    {"empty string", stringCommunity(""), nullptr, Outcome::kFound, ""},
    {"dword", std::string(kCommunitiesSection) + "\"1\"=dword:00636261\n", nullptr, Outcome::kFound,
     "abc"},
    {"NUL inside", std::string(kCommunitiesSection) + "\"1\"=hex:61,62,00,63\n", nullptr,
     Outcome::kFound, "ab"},
    {"511 characters", stringCommunity(kLongName), nullptr, Outcome::kFound, kLongName},
    // 512 bytes with no NUL: cut so that the name keeps its terminator.
    {"512 bytes no NUL", hexCommunity(512), nullptr, Outcome::kFound, std::string(511, 'a')},
    // Too long for the community's buffer: there, but unreadable, and standard error
    // says so.
    {"513 bytes", hexCommunity(513), nullptr, Outcome::kNoValue, "",
     "it is longer than the 511 characters a community may have"},
    {"600 bytes", hexCommunity(600), nullptr, Outcome::kNoValue, "",
     "it is longer than the 511 characters a community may have"},
    {"512 characters", stringCommunity(std::string(512, 'c')), nullptr, Outcome::kNoValue, "",
     "it is longer than the 511 characters a community may have"},

    // Without value "1", the layout of Windows 2000 and later.
    {"read-write", byRights("\"public\"=dword:00000008\n"), nullptr, Outcome::kFound, "public"},
    {"read-create", byRights("\"maker\"=dword:00000010\n"), nullptr, Outcome::kFound, "maker"},
    {"read-only", byRights("\"viewer\"=dword:00000004\n"), nullptr, Outcome::kFound, "viewer"},
    {"read-write before read-only",
     byRights("\"alpha\"=dword:00000004\n\"beta\"=dword:00000008\n\"gamma\"=dword:00000004\n"),
     nullptr, Outcome::kFound, "beta"},
    {"the first read-write", byRights("\"alpha\"=dword:00000010\n\"beta\"=dword:00000008\n"),
     nullptr, Outcome::kFound, "alpha"},
    {"the first read-only", byRights("\"alpha\"=dword:00000004\n\"beta\"=dword:00000004\n"),
     nullptr, Outcome::kFound, "alpha"},
    {"the key's order", byRights("\"zeta\"=dword:00000008\n\"alpha\"=dword:00000008\n"), nullptr,
     Outcome::kFound, kFirstInTheKeysOrder},
    {"the name's case kept", byRights("\"PubLic\"=dword:00000008\n"), nullptr, Outcome::kFound,
     "PubLic"},
    {"a typed dword", byRights("\"typed\"=hex(4):08,00,00,00\n"), nullptr, Outcome::kFound,
     "typed"},
    {"a 511-character name", byRights("\"" + kLongName + "\"=dword:00000008\n"), nullptr,
     Outcome::kFound, kLongName},
    // A name too long for the community is passed over.
    {"a 512-character name",
     byRights("\"" + std::string(512, 'c') + "\"=dword:00000008\n\"short\"=dword:00000004\n"),
     nullptr, Outcome::kFound, "short"},
    // Only REG_DWORD data are rights: text, binary data of four bytes and the key's
    // default value are never taken, nor rights other than the three.
    {"text never taken", byRights("\"public\"=\"public\"\n\"zeta\"=dword:00000004\n"), nullptr,
     Outcome::kFound, "zeta"},
    {"only text", byRights("\"public\"=\"8\"\n"), nullptr, Outcome::kNoValue, ""},
    {"binary rights", byRights("\"bytes\"=hex:08,00,00,00\n"), nullptr, Outcome::kNoValue, ""},
    {"the default value", byRights("@=dword:00000008\n"), nullptr, Outcome::kNoValue, ""},
    {"no rights granted",
     byRights("\"none\"=dword:00000001\n\"notify\"=dword:00000002\n\"odd\"=dword:0000000c\n"),
     nullptr, Outcome::kNoValue, ""},
    // Value "1" still wins where it exists, whatever stands beside it.
    {"value 1 first", byRights("\"1\"=\"legacy\"\n\"public\"=dword:00000008\n"), nullptr,
     Outcome::kFound, "legacy"},
    {"value 1 too long",
     byRights("\"1\"=\"" + std::string(600, 'c') + "\"\n\"public\"=dword:00000008\n"), nullptr,
     Outcome::kNoValue, "", "it is longer than the 511 characters a community may have"},
};

struct MessageSet {
  const char* tag;
  const DiscoveryMessages* messages;
  const char* noKey;
  const char* noValue;
  const char* community;
  const char* agent;
  const char* program;
};

const MessageSet kMessageSets[] = {
    {"console", &kConsoleDiscoveryMessages, "Setup    |cannot find Valid Communities",
     "Setup    |cannot find any Communities", "Setup    |Community name is ",
     "Setup    |Agent  name is ", "agentcheck"},
    {"monitor", &kMonitorDiscoveryMessages, "  SNMP - cannot find Valid Communities",
     "  SNMP - cannot find any Communities", "  SNMP - Community name is ",
     "  SNMP - Agent  name is ", "harkel"},
};

TEST(Discovery, ReportsWhatItFinds) {
  ScopedEnvironment computer("PELLAMY_COMPUTERNAME", "HOST1");
  for (const DiscoveryCase& c : kDiscoveryCases) {
    std::string path;
    std::unique_ptr<TempFile> temp;
    if (c.file == nullptr) {
      temp = std::make_unique<TempFile>(c.tag, c.registryText);
      path = temp->path();
    } else {
      path = fixture(c.file);
    }
    testsys::RegistryFixture registry(path);
    ASSERT_TRUE(registry.ok()) << c.tag;
    for (const MessageSet& set : kMessageSets) {
      SCOPED_TRACE(std::string(c.tag) + " / " + set.tag);
      AgentSettings settings;
      std::memset(&settings, 'x', sizeof settings);  // emptied first, whatever it held

      beginOutputCapture();
      testing::internal::CaptureStderr();
      discoverAgentSettings(*set.messages, settings);
      std::string errors = testing::internal::GetCapturedStderr();
      std::vector<std::string> lines = splitLines(endOutputCapture());
      EXPECT_EQ(c.unreadable.empty() ? ""
                                     : std::string(set.program) +
                                           ": value \"1\" of ValidCommunities cannot be read: " +
                                           c.unreadable + "\n",
                errors);

      std::vector<std::string> expected;
      switch (c.outcome) {
        case Outcome::kNoKey:
          expected = {set.noKey};
          break;
        case Outcome::kNoValue:
          expected = {set.noValue};
          break;
        case Outcome::kFound:
          expected = {std::string(set.community) + (c.community.empty() ? "" : "********"),
                      std::string(set.agent) + "HOST1"};
          break;
      }
      EXPECT_EQ(expected, lines);
      EXPECT_EQ(c.community, std::string(settings.communityName));
      EXPECT_STREQ(c.outcome == Outcome::kFound ? "HOST1" : "", settings.agentName);
      // The exact lines above show the name never printed; it ends inside its buffer.
      EXPECT_NE(nullptr, std::memchr(settings.communityName, '\0', sizeof settings.communityName));
    }
  }
}

// The Windows edition's registry.reg leaves its community line commented out, so that
// importing it as it is sets no community; with that line put to use, its community is
// found.
TEST(Discovery, WindowsExampleSetsNoCommunityUntilEdited) {
  std::ifstream in(std::string(PELLAMY_FIXTURES) + "/../../packaging/windows/registry.reg",
                   std::ios::binary);
  std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string kCommented = ";\"public\"=dword:00000008";
  size_t at = shipped.find(kCommented);
  ASSERT_NE(std::string::npos, at);
  std::string edited = shipped;
  edited.erase(at, 1);
  ScopedEnvironment computer("PELLAMY_COMPUTERNAME", "HOST1");
  struct ExampleCase {
    const char* tag;
    const std::string& text;
    std::vector<std::string> lines;
    const char* community;
  };
  const ExampleCase kCases[] = {
      {"as shipped", shipped, {"  SNMP - cannot find any Communities"}, ""},
      {"edited",
       edited,
       {"  SNMP - Community name is ********", "  SNMP - Agent  name is HOST1"},
       "public"},
  };
  for (const ExampleCase& c : kCases) {
    SCOPED_TRACE(c.tag);
    TempFile temp(c.tag, c.text);
    testsys::RegistryFixture registry(temp.path());
    ASSERT_TRUE(registry.ok());
    AgentSettings settings;
    beginOutputCapture();
    discoverAgentSettings(kMonitorDiscoveryMessages, settings);
    EXPECT_EQ(c.lines, splitLines(endOutputCapture()));
    EXPECT_STREQ(c.community, settings.communityName);
  }
}

// The computer name is cut to the agent name's 64 bytes.
TEST(Discovery, LongComputerNameIsCut) {
  const std::string kName(70, 'h');
  ScopedEnvironment computer("PELLAMY_COMPUTERNAME", kName.c_str());
  testsys::RegistryFixture registry(fixture("communities.reg"));
  ASSERT_TRUE(registry.ok());
  AgentSettings settings;
  beginOutputCapture();
  discoverAgentSettings(kConsoleDiscoveryMessages, settings);
  std::vector<std::string> lines = splitLines(endOutputCapture());
  const std::string kCut(kAgentNameSize - 1, 'h');
  EXPECT_EQ(kCut, std::string(settings.agentName));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Setup    |Agent  name is " + kCut, lines[1]);
}

struct NameCase {
  const char* tag;
  const char* env;  // PELLAMY_COMPUTERNAME, or null for the host name
  uint32_t capacity;
  bool ok;
  std::string expected;
};

TEST(ComputerName, ReadsCutsAndStaysInItsBuffer) {
  const std::string kSeventy(70, 'n');
  const NameCase kCases[] = {
      {"fits", "HOST1", 64, true, "HOST1"},
      {"exactly", "HOST1", 6, true, "HOST1"},
      {"one short", "HOST1", 5, true, "HOST"},
      {"only the NUL", "HOST1", 1, true, ""},
      {"long", kSeventy.c_str(), 64, true, std::string(63, 'n')},
      // Windows keeps no variable with an empty value: setting one removes it.
      {"empty", "", 64, true,
       testsys::kEnvironmentKeepsEmptyValues ? "" : testsys::hostName().substr(0, 63)},
      {"host name", nullptr, 64, true, testsys::hostName().substr(0, 63)},
      {"no capacity", "HOST1", 0, false, ""},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.tag);
    ScopedEnvironment computer("PELLAMY_COMPUTERNAME", c.env);
    constexpr size_t kGuard = 32;
    std::vector<char> buffer(c.capacity + kGuard, '#');
    setLastErrorCode(0);
    bool ok = readComputerName(buffer.data(), c.capacity);
    ASSERT_EQ(c.ok, ok);
    size_t written = 0;
    if (ok) {
      EXPECT_EQ(c.expected, std::string(buffer.data()));
      written = c.expected.size() + 1;
    } else {
      EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
    }
    for (size_t i = written; i < buffer.size(); i++) {
      ASSERT_EQ('#', buffer[i]) << "byte " << i << " was written";
    }
  }
  setLastErrorCode(0);
  EXPECT_FALSE(readComputerName(nullptr, 64));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
}

}  // namespace
