// The test console's parts that need no agent: the trap configuration report against
// registry files, the operator's word reader, the order of identifiers that keeps a walk
// moving, and the watcher's trap line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/common/trapintake.h"
#include "agentcheck/operator_input.h"
#include "agentcheck/trap_configuration.h"
#include "agentcheck/trap_watcher.h"
#include "agentcheck/walk.h"
#include "tests/output_capture.h"
#include "tests/test_support.h"

namespace {

// The registry of a registry file for the duration of one test.
struct RegistryFile {
  explicit RegistryFile(const std::string& contents)
      : file("agentcheck_registry", contents), registry(file.path()) {
    EXPECT_TRUE(registry.ok());
  }

  testsupport::TempFile file;
  testsys::RegistryFixture registry;
};

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";
constexpr char kTirlKey[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Kestrova\\Pellamy\\TIRL\\Configuration]\r\n";
constexpr char kVokeKey[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Kestrova\\Pellamy\\VOKE\\Configuration]\r\n";

constexpr char kTirlNo[] = "Config   |TIRL not configured to send traps\n";
constexpr char kTirlYes[] = "Config   |TIRL will send service traps\n";
constexpr char kVokeNo[] = "Config   |VOKE not configured to send traps\n";
constexpr char kVokeYes[] = "Config   |VOKE will send service traps\n";
constexpr char kRedNo[] = "Config   |VOKE not configured to send Event Alert traps\n";
constexpr char kRedYes[] = "Config   |VOKE will send Event Alert traps\n";

// 40 bytes beginning with Y: too long for the flag's buffer, so no.
const std::string kFortyBytes =
    "hex:59,65,73,20,61,6e,64,20,6d,6f,72,65,20,74,68,61,6e,20,74,77,65,6c,76,65,20,"
    "62,79,74,65,73,20,6f,66,20,64,61,74,61,2e,00";

struct ConfigurationCase {
  const char* name;
  std::string registry;  // the file after its header line
  std::string expected;  // the whole report
};

const ConfigurationCase kConfigurationCases[] = {
    {"no product keys", "", kTirlNo},
    {"only other keys",
     "[HKEY_LOCAL_MACHINE\\Software\\Kestrova\\Pellamy]\r\n\"ServiceTrap\"=\"Y\"\r\n", kTirlNo},
    {"VOKE service and red traps, TIRL missing",
     std::string(kVokeKey) + "\"ServiceTrap\"=\"Y\"\r\n\"RedTrap\"=\"Yes\"\r\n",
     std::string(kTirlNo) + kVokeYes + kRedYes},
    {"both services configured",
     std::string(kTirlKey) + "\"ServiceTrap\"=\"Y\"\r\n" + kVokeKey +
         "\"ServiceTrap\"=\"Yes\"\r\n\"RedTrap\"=\"Y\"\r\n",
     std::string(kTirlYes) + kVokeYes + kRedYes},
    {"lower-case y is no",
     std::string(kTirlKey) + "\"ServiceTrap\"=\"y\"\r\n" + kVokeKey +
         "\"ServiceTrap\"=\"yes\"\r\n\"RedTrap\"=\"Y\"\r\n",
     std::string(kTirlNo) + kVokeNo + kRedYes},
    {"RedTrap with no data",
     std::string(kVokeKey) + "\"ServiceTrap\"=\"Y\"\r\n\"RedTrap\"=hex:\r\n",
     std::string(kTirlNo) + kVokeYes + kRedNo},
    {"RedTrap of 40 bytes",
     std::string(kVokeKey) + "\"ServiceTrap\"=\"Y\"\r\n\"RedTrap\"=" + kFortyBytes + "\r\n",
     std::string(kTirlNo) + kVokeYes + kRedNo},
    {"RedTrap of exactly 12 bytes", std::string(kVokeKey) + "\"RedTrap\"=\"Yes, please\"\r\n",
     std::string(kTirlNo) + kVokeNo + kRedYes},
    {"empty VOKE key", std::string(kVokeKey), std::string(kTirlNo) + kVokeNo + kRedNo},
    {"TIRL key without the value", std::string(kTirlKey) + "\"RedTrap\"=\"Y\"\r\n", kTirlNo},
    {"type is not looked at",
     std::string(kTirlKey) + "\"ServiceTrap\"=hex:59\r\n" + kVokeKey +
         "\"ServiceTrap\"=dword:00000059\r\n",
     std::string(kTirlYes) + kVokeYes + kRedNo},
};

TEST(TrapConfiguration, ReportsEachService) {
  for (const ConfigurationCase& c : kConfigurationCases) {
    SCOPED_TRACE(c.name);
    RegistryFile file(kHeader + c.registry);
    beginOutputCapture();
    reportTrapConfiguration();
    EXPECT_EQ(c.expected, endOutputCapture());
  }
}

// Reads words from `input` until the reader reports end of input; the count of words.
// Each read of these tests is bounded by a watchdog: a reader that never ends ends the
// test with a failure.
int countWords(const std::string& input) {
  std::FILE* in = testsys::openInput(input);
  EXPECT_NE(nullptr, in);
  if (in == nullptr) {
    return -1;
  }
  testsupport::Watchdog watchdog(std::chrono::seconds(30),
                                 testsupport::exitAfter("a read of the operator's words"));
  int words = 0;
  // Each word needs at least one byte, so the input's size bounds the reads.
  for (size_t i = 0; i <= input.size() && readOperatorWord(in); ++i) {
    ++words;
  }
  // At end of input every further read returns false at once.
  EXPECT_FALSE(readOperatorWord(in));
  std::fclose(in);
  return words;
}

struct WordCase {
  const char* name;
  std::string input;
  int words;
};

const WordCase kWordCases[] = {
    {"nothing", "", 0},
    {"an empty line", "\n", 0},
    {"blank lines only", " \t\n\r\n  \n", 0},
    {"one word", "g\n", 1},
    {"a word at end of input without a line end", "g", 1},
    {"any word, not only g", "continue\n", 1},
    {"leading blank lines", "\n\n   g\n", 1},
    {"two words on one line", "g g\n", 2},
    {"words split by tabs and line ends", "a\tb\r\nc\n", 3},
    {"a word far longer than any buffer", std::string(1 << 20, 'x') + " y\n", 2},
    {"a long word alone", std::string(70000, 'w'), 1},
    {"NUL bytes separate words", std::string("\0a\0\0b\0", 6), 2},
    {"control bytes separate words",
     "a\x01"
     "b\x1b"
     "c\x7f"
     "d",
     4},
    {"bytes from 0x80 up are part of a word", "\xc3\xa9t\xc3\xa9\n", 1},
    {"NUL bytes only", std::string(4096, '\0'), 0},
};

TEST(OperatorInput, ConsumesWholeWords) {
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.words, countWords(c.input));
  }
}

// Input that holds no word for kOperatorSeparatorLimit separators is taken as ended, so
// that endless input without a word (/dev/zero) cannot hold a prompt; a word within the
// bound is still read.
TEST(OperatorInput, EndlessSeparatorsEndTheRead) {
  struct Case {
    const char* name;
    size_t separators;  // NUL bytes before the word
    bool word;          // whether the read finds it
  };
  const Case cases[] = {
      {"a word at the bound", kOperatorSeparatorLimit, true},
      {"a word past the bound", kOperatorSeparatorLimit + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* in = testsys::openInput(std::string(c.separators, '\0') + "g\n");
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(c.word, readOperatorWord(in));
    std::fclose(in);
  }
}

// The prompt's line is open until its answer is read: a line printed meanwhile starts on
// a line of its own, and the end of the prompt writes the line end a terminal's echo
// would have shown, or nothing where the echo shows it.
TEST(OperatorPrompt, EveryLineStartsAtTheStartOfALine) {
  struct Case {
    const char* name;
    const char* meanwhile;  // printed while the prompt waits; null for nothing
    bool lineEnd;           // endPrompt's
    const char* expected;   // with "Set\n" printed after the prompt's end
  };
  const Case cases[] = {
      {"without an echo", nullptr, true, "P>  \nSet\n"},
      {"after an echo", nullptr, false, "P>  Set\n"},
      {"a line meanwhile", "TrapWatch|trap\n", true, "P>  \nTrapWatch|trap\n\nSet\n"},
      {"a line meanwhile, after an echo", "TrapWatch|trap\n", false, "P>  \nTrapWatch|trap\nSet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beginOutputCapture();
    printPrompt("P>  ");
    if (c.meanwhile != nullptr) {
      printText(c.meanwhile);
    }
    endPrompt(c.lineEnd);
    printText("Set\n");
    EXPECT_EQ(c.expected, endOutputCapture());
  }
}

// The word ends at its blank: what follows is still there for the next read.
TEST(OperatorInput, LeavesTheRestOfTheLine) {
  testsupport::Watchdog watchdog(std::chrono::seconds(30),
                                 testsupport::exitAfter("a read of the operator's word"));
  std::string input = std::string(5000, 'g') + " rest";
  std::FILE* in = testsys::openInput(input);
  ASSERT_NE(nullptr, in);
  ASSERT_TRUE(readOperatorWord(in));
  char rest[8] = {};
  ASSERT_NE(nullptr, std::fgets(rest, sizeof rest, in));
  EXPECT_STREQ("rest", rest);
  std::fclose(in);
}

// A pipe whose writer has gone: the reads return at end of input instead of waiting.
TEST(OperatorInput, ClosedPipeEndsAtOnce) {
  testsupport::Watchdog watchdog(std::chrono::seconds(30),
                                 testsupport::exitAfter("a read of an ended pipe"));
  std::FILE* in = testsys::openEndedPipe("\n\n");
  ASSERT_NE(nullptr, in);
  EXPECT_FALSE(readOperatorWord(in));
  EXPECT_FALSE(readOperatorWord(in));
  std::fclose(in);
}

struct Oid {
  std::vector<uint32_t> ids;
  AsnObjectIdentifier view() { return {static_cast<uint32_t>(ids.size()), ids.data()}; }
};

struct OrderCase {
  const char* name;
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  int sign;  // of oidLexicalCompare(a, b)
};

const OrderCase kOrderCases[] = {
    {"equal", {1, 3, 6, 1, 4, 1, 121, 1, 0}, {1, 3, 6, 1, 4, 1, 121, 1, 0}, 0},
    {"next variable", {1, 3, 6, 1, 4, 1, 121, 2, 0}, {1, 3, 6, 1, 4, 1, 121, 1, 0}, 1},
    {"earlier variable", {1, 3, 6, 1, 4, 1, 121, 1, 0}, {1, 3, 6, 1, 4, 1, 121, 2, 0}, -1},
    {"below the name asked for", {1, 3, 6, 1, 4, 1, 121, 1}, {1, 3, 6, 1, 4, 1, 121}, 1},
    {"a prefix comes first", {1, 3, 6, 1, 4, 1, 121}, {1, 3, 6, 1, 4, 1, 121, 0}, -1},
    {"10 after 9, as numbers",
     {1, 3, 6, 1, 4, 1, 121, 2, 10, 0},
     {1, 3, 6, 1, 4, 1, 121, 2, 9, 0},
     1},
    // A wrapped 32-bit difference would call 0xFFFFFFFF smaller than 0.
    {"largest sub-identifier", {1, 3, 6, 1, 4, 1, 121, 0xFFFFFFFFu}, {1, 3, 6, 1, 4, 1, 121, 0}, 1},
    {"sub-identifiers far apart", {1, 3, 0x80000001u}, {1, 3, 1}, 1},
    {"empty before anything", {}, {1}, -1},
    {"two empty", {}, {}, 0},
};

TEST(WalkOrder, ComparesAsIdentifiers) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    Oid a{c.a};
    Oid b{c.b};
    int forward = oidLexicalCompare(a.view(), b.view());
    int backward = oidLexicalCompare(b.view(), a.view());
    EXPECT_EQ(c.sign, (forward > 0) - (forward < 0));
    EXPECT_EQ(-c.sign, (backward > 0) - (backward < 0));
  }
}

struct TrapLineCase {
  const char* name;
  std::vector<uint8_t> address;
  int32_t generic;
  int32_t specific;
  bool own;
  const char* expected;
};

const TrapLineCase kTrapLineCases[] = {
    {"foreign coldStart",
     {10, 1, 2, 3},
     0,
     0,
     false,
     "TrapWatch|trap generic=0 specific=0 from (10.1.2.3)  (foreign trap)\n"},
    {"product trap",
     {127, 0, 0, 1},
     6,
     12,
     true,
     "TrapWatch|trap generic=6 specific=12 from (127.0.0.1)  <<< PELLAMY TRAP\n"},
    // The specific number's 32 bits read unsigned too: 2^32 - 1, as an SNMPv2 trap OID
    // can end.
    {"octets and specific number read unsigned",
     {255, 128, 0, 200},
     6,
     -1,
     true,
     "TrapWatch|trap generic=6 specific=4294967295 from (255.128.0.200)  <<< PELLAMY TRAP\n"},
    {"short address, no read past it",
     {192, 168},
     1,
     0,
     false,
     "TrapWatch|trap generic=1 specific=0 from (192.168.?.?)  (foreign trap)\n"},
    {"no address",
     {},
     4,
     0,
     false,
     "TrapWatch|trap generic=4 specific=0 from (?.?.?.?)  (foreign trap)\n"},
    {"sixteen octets show the first four",
     {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     6,
     3,
     true,
     "TrapWatch|trap generic=6 specific=3 from (32.1.13.184)  <<< PELLAMY TRAP\n"},
};

TEST(TrapWatcher, OneLinePerTrap) {
  for (const TrapLineCase& c : kTrapLineCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> address = c.address;
    TrapRecord trap = {};
    trap.agentAddress.stream = address.empty() ? nullptr : address.data();
    trap.agentAddress.length = static_cast<uint32_t>(address.size());
    trap.genericTrap = c.generic;
    trap.specificTrap = c.specific;
    trap.own = c.own;
    EXPECT_EQ(c.expected, trapLine(trap));
  }
}

}  // namespace
