// pellamy_agent_handler: the product's MIB subtree 1.3.6.1.4.1.121, served to net-snmp's
// snmpd through its pass_persist line protocol on standard input and output.
//
//   pellamy_agent_handler [--extra N] [--trap-port P] [--community C] [--snmptrap PATH]
//
// snmpd starts the program once and then writes commands, one item a line:
//   PING                       -> PONG
//   get / OID                  -> OID, TYPE, VALUE (three lines) or NONE
//   getnext / OID              -> the first variable after OID, or NONE
//   set / OID / TYPE VALUE     -> DONE, not-writable, wrong-type or wrong-value
// and the program answers each at once. It ends when its input ends.
//
// The variables 1.3.6.1.4.1.121.2.7.0 to 2.10.0 are writable. A write of 2.10.0 raises
// the simulated red-alert trap: an SNMPv1 trap, enterprise 1.3.6.1.4.1.121.2, generic 6,
// specific the written value, agent address 127.0.0.1, carrying 2.7.0 to 2.10.0, sent to
// 127.0.0.1 on the trap port by net-snmp's snmptrap in a child process.
//
// snmpd checks every binding of a SetRequest with a get, then hands the bindings over
// one set at a time and goes on with the later ones even after one was refused. So a
// run of sets is one request: when one of them is refused, the values already written
// by that run are put back and the rest of the run is not applied, and no trap is raised
// by a run that has had a refusal. A refusal after the write of 2.10.0 in the same
// request comes too late to hold back its trap.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Oid = std::vector<uint32_t>;

// The value kinds that pass_persist carries, with the type words it uses for them.
enum class Kind { Integer, OctetString, ObjectId, IpAddress, Counter, Gauge, TimeTicks, Opaque };

struct Value {
  Kind kind = Kind::Integer;
  int64_t number = 0;  // Integer (signed 32-bit) and the unsigned 32-bit kinds
  std::string bytes;   // OctetString, Opaque, IpAddress (4 bytes)
  Oid oid;             // ObjectId
};

struct Variable {
  Value value;
  bool writable = false;
};

struct Options {
  uint32_t extra = 0;
  uint16_t trapPort = 162;
  std::string community = "public";
  std::string snmptrap = "snmptrap";
};

const Oid kPrefix = {1, 3, 6, 1, 4, 1, 121};
const uint32_t kMaxExtra = 1000000;

Oid under(std::initializer_list<uint32_t> tail) {
  Oid oid = kPrefix;
  oid.insert(oid.end(), tail);
  return oid;
}

const Oid kAlertCode = under({2, 7, 0});
const Oid kAlertSource = under({2, 8, 0});
const Oid kAlertText = under({2, 9, 0});
const Oid kAlertLevel = under({2, 10, 0});
const Oid kTrapEnterprise = under({2});

Value integer(int32_t n) {
  return Value{Kind::Integer, n, {}, {}};
}
Value unsignedValue(Kind kind, uint32_t n) {
  return Value{kind, n, {}, {}};
}
Value octets(std::string bytes) {
  return Value{Kind::OctetString, 0, std::move(bytes), {}};
}
Value opaque(std::string bytes) {
  return Value{Kind::Opaque, 0, std::move(bytes), {}};
}
Value objectId(Oid oid) {
  return Value{Kind::ObjectId, 0, {}, std::move(oid)};
}
Value ipAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Value{Kind::IpAddress, 0, std::string{char(a), char(b), char(c), char(d)}, {}};
}

// parseOid reads a dotted identifier, with or without the leading dot, into `*out`.
// Returns false for an empty text, an empty or non-numeric arc, or an arc above 2^32-1.
bool parseOid(std::string_view text, Oid* out) {
  out->clear();
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  const char* p = text.data();
  const char* end = p + text.size();
  while (true) {
    uint32_t arc = 0;
    auto [next, ec] = std::from_chars(p, end, arc);
    if (ec != std::errc() || next == p) {
      return false;
    }
    out->push_back(arc);
    if (next == end) {
      return true;
    }
    if (*next != '.' || next + 1 == end) {
      return false;
    }
    p = next + 1;
  }
}

std::string oidText(const Oid& oid) {
  std::string text;
  for (uint32_t arc : oid) {
    text += '.';
    text += std::to_string(arc);
  }
  return text;
}

bool isPrintable(unsigned char c) {
  return c >= 0x20 && c <= 0x7e;
}

bool allPrintable(const std::string& bytes) {
  for (char c : bytes) {
    if (!isPrintable(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// hexText gives the bytes as two-digit hexadecimal pairs separated by blanks.
std::string hexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (!text.empty()) {
      text += ' ';
    }
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

// parseHex reads blank-separated hexadecimal pairs ("41 09 e9") into `*out`.
bool parseHex(std::string_view text, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      return false;
    }
    uint8_t b = 0;
    auto [next, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc() || next != text.data() + i + 2) {
      return false;
    }
    out->push_back(static_cast<char>(b));
    i += 2;
  }
  return true;
}

// typeAndText gives the pass_persist type word and value line of a value.
std::pair<const char*, std::string> typeAndText(const Value& v) {
  switch (v.kind) {
    case Kind::Integer:
      return {"integer", std::to_string(v.number)};
    case Kind::OctetString:
      // The string form carries the rest of the line as it stands; anything that is
      // not plain text goes in the hexadecimal form.
      if (allPrintable(v.bytes)) {
        return {"string", v.bytes};
      }
      return {"octet", hexText(v.bytes)};
    case Kind::ObjectId:
      return {"objectid", oidText(v.oid)};
    case Kind::IpAddress: {
      std::string text;
      for (char c : v.bytes) {
        if (!text.empty()) {
          text += '.';
        }
        text += std::to_string(static_cast<unsigned char>(c));
      }
      return {"ipaddress", text};
    }
    case Kind::Counter:
      return {"counter", std::to_string(v.number)};
    case Kind::Gauge:
      return {"gauge", std::to_string(v.number)};
    case Kind::TimeTicks:
      return {"timeticks", std::to_string(v.number)};
    case Kind::Opaque:
      return {"opaque", hexText(v.bytes)};
  }
  return {"integer", "0"};
}

using Mib = std::map<Oid, Variable>;

// buildMib fills the fixed variables, the writable alert variables and `extra` more
// under 1.3.6.1.4.1.121.9.<i>.0, i = 1 to extra, of kinds that cycle with i.
Mib buildMib(uint32_t extra) {
  Mib mib;
  auto fixed = [&mib](uint32_t n, Value v) {
    mib[under({1, n, 0})] = Variable{std::move(v), false};
  };
  fixed(1, integer(42));
  fixed(2, integer(-17));
  fixed(3, octets("Pellamy agent simulator"));
  fixed(4, octets("A\tB\xe9"));
  fixed(5, objectId(kTrapEnterprise));
  fixed(6, ipAddress(10, 1, 2, 3));
  fixed(7, unsignedValue(Kind::Counter, 4000000000u));
  fixed(8, unsignedValue(Kind::Gauge, 1234567));
  fixed(9, unsignedValue(Kind::TimeTicks, 8640000));
  fixed(10, opaque(std::string("\x00\xff", 2)));
  fixed(11, octets(""));

  mib[kAlertCode] = Variable{integer(0), true};
  mib[kAlertSource] = Variable{octets("none"), true};
  mib[kAlertText] = Variable{octets("no alert raised"), true};
  mib[kAlertLevel] = Variable{integer(0), true};

  for (uint32_t i = 1; i <= extra; ++i) {
    Value v;
    switch (i % 7) {
      case 1:
        v = integer(static_cast<int32_t>(i));
        break;
      case 2:
        v = octets("extra " + std::to_string(i));
        break;
      case 3:
        v = unsignedValue(Kind::Counter, i * 1000u);
        break;
      case 4:
        v = unsignedValue(Kind::Gauge, i);
        break;
      case 5:
        v = unsignedValue(Kind::TimeTicks, i * 100u);
        break;
      case 6:
        v = ipAddress(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i));
        break;
      default:
        v = objectId(under({9, i}));
        break;
    }
    mib[under({9, i, 0})] = Variable{std::move(v), false};
  }
  return mib;
}

// parseSetValue reads the "TYPE VALUE" line of a set for a variable that holds `kind`.
// Returns the pass_persist error word, or nullptr with `*out` filled.
const char* parseSetValue(std::string_view line, Kind kind, Value* out) {
  size_t blank = line.find(' ');
  std::string_view type = line.substr(0, blank);
  std::string_view text =
      blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  if (kind == Kind::Integer) {
    if (type != "integer") {
      return "wrong-type";
    }
    int32_t n = 0;
    auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || next != text.data() + text.size()) {
      return "wrong-value";
    }
    *out = integer(n);
    return nullptr;
  }
  if (kind == Kind::OctetString) {
    if (type != "string" && type != "octet") {
      return "wrong-type";
    }
    // Both forms come in double quotes; the string form carries the bytes between
    // them as they are, quotes inside included.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
      return "wrong-value";
    }
    std::string_view inner = text.substr(1, text.size() - 2);
    std::string bytes;
    if (type == "octet") {
      if (!parseHex(inner, &bytes)) {
        return "wrong-value";
      }
    } else {
      bytes = inner;
    }
    *out = octets(std::move(bytes));
    return nullptr;
  }
  return "not-writable";
}

class Handler {
 public:
  explicit Handler(Options options)
      : options_(std::move(options)),
        mib_(buildMib(options_.extra)),
        started_(std::chrono::steady_clock::now()) {}

  ~Handler() { reapChildren(true); }

  // run answers commands until the input ends.
  void run() {
    std::string command;
    while (readLine(&command)) {
      reapChildren(false);
      if (command.empty()) {
        continue;  // snmpd ends each set with an empty line
      }
      if (command == "PING") {
        reply("PONG");
      } else if (command == "get" || command == "getnext") {
        std::string oidLine;
        if (!readLine(&oidLine)) {
          return;
        }
        endSetRun();
        answerGet(oidLine, command == "getnext");
      } else if (command == "set") {
        std::string oidLine;
        std::string valueLine;
        if (!readLine(&oidLine) || !readLine(&valueLine)) {
          return;
        }
        reply(answerSet(oidLine, valueLine));
      } else {
        std::fprintf(stderr, "pellamy_agent_handler: unknown command '%s'\n", command.c_str());
      }
    }
  }

 private:
  static bool readLine(std::string* line) {
    if (!std::getline(std::cin, *line)) {
      return false;
    }
    if (!line->empty() && line->back() == '\r') {
      line->pop_back();
    }
    return true;
  }

  static void reply(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void answerGet(const std::string& oidLine, bool next) {
    Oid oid;
    if (!parseOid(oidLine, &oid)) {
      reply("NONE");
      return;
    }
    Mib::const_iterator it = next ? mib_.upper_bound(oid) : mib_.find(oid);
    if (it == mib_.end()) {
      reply("NONE");
      return;
    }
    auto [type, text] = typeAndText(it->second.value);
    std::string answer = oidText(it->first);
    answer += '\n';
    answer += type;
    answer += '\n';
    answer += text;
    reply(answer);
  }

  const char* answerSet(const std::string& oidLine, const std::string& valueLine) {
    if (!inSetRun_) {
      inSetRun_ = true;
      runRefused_ = false;
      undo_.clear();
    }
    Oid oid;
    Mib::iterator it = parseOid(oidLine, &oid) ? mib_.find(oid) : mib_.end();
    const char* error = nullptr;
    Value value;
    if (it == mib_.end() || !it->second.writable) {
      error = "not-writable";
    } else {
      error = parseSetValue(valueLine, it->second.value.kind, &value);
    }
    if (error != nullptr) {
      if (!runRefused_) {
        runRefused_ = true;
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
          mib_[undo->first].value = std::move(undo->second);
        }
        undo_.clear();
      }
      return error;
    }
    if (runRefused_) {
      return "DONE";  // the request fails as a whole; nothing more of it is applied
    }
    undo_.emplace_back(it->first, std::move(it->second.value));
    it->second.value = std::move(value);
    if (it->first == kAlertLevel) {
      sendAlertTrap();
    }
    return "DONE";
  }

  void endSetRun() {
    inSetRun_ = false;
    runRefused_ = false;
    undo_.clear();
  }

  // trapBinding appends the snmptrap arguments of one binding of a writable variable.
  void trapBinding(std::vector<std::string>* args, const Oid& oid) const {
    const Value& v = mib_.at(oid).value;
    args->push_back(oidText(oid));
    if (v.kind == Kind::Integer) {
      args->push_back("i");
      args->push_back(std::to_string(v.number));
    } else if (allPrintable(v.bytes)) {
      args->push_back("s");
      args->push_back(v.bytes);
    } else {
      args->push_back("x");
      args->push_back(hexText(v.bytes));
    }
  }

  // sendAlertTrap starts snmptrap for the red-alert trap and does not wait for it;
  // reapChildren collects it later. Its output goes to this program's standard error,
  // never to standard output, which is snmpd's channel.
  void sendAlertTrap() {
    auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count() /
                  10;
    std::vector<std::string> args = {options_.snmptrap,
                                     "-v",
                                     "1",
                                     "-c",
                                     options_.community,
                                     "-m",
                                     "",
                                     "127.0.0.1:" + std::to_string(options_.trapPort),
                                     oidText(kTrapEnterprise),
                                     "127.0.0.1",
                                     "6",
                                     std::to_string(mib_.at(kAlertLevel).value.number),
                                     std::to_string(uptime)};
    for (const Oid* oid : {&kAlertCode, &kAlertSource, &kAlertText, &kAlertLevel}) {
      trapBinding(&args, *oid);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      std::fprintf(stderr, "pellamy_agent_handler: cannot start %s: %s\n", argv[0],
                   std::strerror(rc));
      return;
    }
    ++children_;
  }

  // reapChildren collects the trap senders that have ended; with `wait` it waits for
  // the rest, a bounded while.
  void reapChildren(bool wait) {
    for (int round = 0; children_ > 0 && round < (wait ? 100 : 1); ++round) {
      while (children_ > 0) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
          break;
        }
        --children_;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "pellamy_agent_handler: snmptrap failed (status %d)\n", status);
        }
      }
      if (wait && children_ > 0) {
        usleep(50 * 1000);
      }
    }
  }

  Options options_;
  Mib mib_;
  std::chrono::steady_clock::time_point started_;
  bool inSetRun_ = false;
  bool runRefused_ = false;
  std::vector<std::pair<Oid, Value>> undo_;
  int children_ = 0;
};

bool parseNumber(const char* text, uint64_t max, uint64_t* out) {
  std::string_view s(text);
  auto [next, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && next == s.data() + s.size() && *out <= max;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name(argv[i]);
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const char* value = argv[++i];
    uint64_t n = 0;
    if (name == "--extra" && parseNumber(value, kMaxExtra, &n)) {
      options.extra = static_cast<uint32_t>(n);
    } else if (name == "--trap-port" && parseNumber(value, 65535, &n) && n > 0) {
      options.trapPort = static_cast<uint16_t>(n);
    } else if (name == "--community" && *value != '\0') {
      options.community = value;
    } else if (name == "--snmptrap" && *value != '\0') {
      options.snmptrap = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: pellamy_agent_handler [--extra N (0-%u)] [--trap-port P] "
                 "[--community C] [--snmptrap PATH]\n",
                 kMaxExtra);
    return 2;
  }
  std::ios::sync_with_stdio(false);
  Handler handler(std::move(*options));
  handler.run();
  return 0;
}
