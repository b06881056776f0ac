// The manager stack against real peers on loopback: net-snmp's snmpd, started by each
// test on a port of its own with its own configuration, and snmptrap sending traps of
// both versions to the trap receiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

extern char** environ;

namespace {

using namespace stacktest;

const char kContact[] = "bench-operator@localhost";
const char kLocation[] = "test bench, loopback";

bool executable(const char* path) {
  return path[0] != '\0' && access(path, X_OK) == 0;
}

// spawn starts `argv` with its output in `logPath`; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

// finish waits up to `waitMs` for `pid` to end and gives its exit status, or -1.
int finish(pid_t pid, int waitMs) {
  for (int i = 0; i <= waitMs / 10; ++i) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// freeUdpPort gives a loopback UDP port that was free a moment ago (another process may
// take it before snmpd binds it: SetUp then tries another).
uint16_t freeUdpPort() {
  LoopbackSocket probe;
  return probe.ok() ? probe.port() : 0;
}

// One GetNext or Set of one binding; the answer's binding is left in `*answer`.
struct Exchange {
  bool ok = false;
  uint32_t code = 0;
  int32_t status = -1;
  int32_t index = -1;
};

Exchange exchange(ManagerSession session, uint8_t type, Bindings* bindings) {
  Exchange out;
  out.ok = SnmpMgrRequest(session, type, &bindings->list, &out.status, &out.index);
  out.code = out.ok ? 0 : getLastErrorCode();
  return out;
}

class SnmpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLAMY_REQUIRE(executable(PELLAMY_SNMPD), "snmpd is not installed");
    char pattern[] = "/tmp/pellamy-snmpd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    {
      std::ofstream conf(dir_ + "/snmpd.conf");
      // The endpoint is given on the command line only: naming it in agentaddress too
      // would have snmpd open it twice.
      conf << "rocommunity public 127.0.0.1\n"
           << "rwcommunity private 127.0.0.1\n"
           << "sysContact " << kContact << "\n"
           << "sysLocation " << kLocation << "\n"
           << "sysServices 72\n";
    }
    environment_.push_back(std::make_unique<ScopedEnvironment>("SNMP_PERSISTENT_DIR", dir_));
    environment_.push_back(std::make_unique<ScopedEnvironment>("SNMPCONFPATH", dir_));
    environment_.push_back(std::make_unique<ScopedEnvironment>("MIBS", ""));
    // A port free when picked can be taken before snmpd binds it; snmpd then ends at
    // once, saying so, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeUdpPort();
      ASSERT_NE(0, port_);
      std::string endpoint = "udp:127.0.0.1:" + std::to_string(port_);
      unlink((dir_ + "/snmpd.log").c_str());
      pid_ = spawn({PELLAMY_SNMPD, "-f", "-Lo", "-C", "-c", dir_ + "/snmpd.conf", endpoint},
                   dir_ + "/snmpd.log");
      ASSERT_GT(pid_, 0);
      if (!endpointTaken()) {
        break;
      }
      finish(pid_, 5000);
      pid_ = -1;
    }
    ASSERT_GT(pid_, 0) << "every port tried was taken:\n" << log();

    ScopedEnvironment agentPort("PELLAMY_SNMP_PORT", std::to_string(port_));
    ManagerSession probe = SnmpMgrOpen("127.0.0.1", "public", 200, 0);
    ASSERT_NE(nullptr, probe);
    // Up to 100 tries of 200 ms for the agent to start answering.
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      Bindings request;
      request.add({1, 3, 6, 1, 2, 1, 1}, nullValue());
      answered = exchange(probe, SNMP_PDU_GETNEXT, &request).ok;
      int status = 0;
      ASSERT_EQ(0, waitpid(pid_, &status, WNOHANG)) << "snmpd ended:\n" << log();
    }
    ASSERT_TRUE(answered) << "snmpd does not answer:\n" << log();
    readOnly_ = SnmpMgrOpen("127.0.0.1", "public", 2000, 1);
    readWrite_ = SnmpMgrOpen("127.0.0.1", "private", 2000, 1);
    ASSERT_NE(nullptr, readOnly_);
    ASSERT_NE(nullptr, readWrite_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (finish(pid_, 5000) < 0) {
        kill(pid_, SIGKILL);
        finish(pid_, 5000);
      }
    }
    if (!dir_.empty()) {
      std::string cleanup = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(0, std::system(cleanup.c_str()));
    }
  }

  std::string log() const { return readFile(dir_ + "/snmpd.log"); }

  // endpointTaken says whether snmpd ended at start because it could not open its
  // endpoint (waiting up to 10 s for it to either say so or answer).
  bool endpointTaken() {
    ScopedEnvironment agentPort("PELLAMY_SNMP_PORT", std::to_string(port_));
    ManagerSession probe = SnmpMgrOpen("127.0.0.1", "public", 100, 0);
    for (int i = 0; i < 100 && probe != nullptr; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        return log().find("Error opening specified endpoint") != std::string::npos;
      }
      Bindings request;
      request.add({1, 3, 6, 1, 2, 1, 1}, nullValue());
      if (exchange(probe, SNMP_PDU_GETNEXT, &request).ok) {
        return false;
      }
    }
    return false;
  }

  ManagerSession openWith(const char* community, int32_t timeoutMs, int32_t retries) const {
    ScopedEnvironment agentPort("PELLAMY_SNMP_PORT", std::to_string(port_));
    return SnmpMgrOpen("127.0.0.1", community, timeoutMs, retries);
  }

  std::string dir_;
  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  ManagerSession readOnly_ = nullptr;
  ManagerSession readWrite_ = nullptr;
};

// A GetNext walk of the system group, as the programs walk a subtree.
TEST_F(SnmpdTest, WalksTheSystemGroup) {
  const uint32_t kSystem[] = {1, 3, 6, 1, 2, 1, 1};
  const AsnObjectIdentifier system{7, const_cast<uint32_t*>(kSystem)};
  Bindings request;
  request.add(system, nullValue());
  std::vector<std::string> names;
  std::string contact;
  std::string location;
  uint8_t upTimeType = 0;
  uint8_t objectIdType = 0;
  bool left = false;
  for (int step = 0; step < 500 && !left; ++step) {
    Exchange e = exchange(readOnly_, SNMP_PDU_GETNEXT, &request);
    ASSERT_TRUE(e.ok) << "step " << step << ": " << e.code;
    ASSERT_EQ(0, e.status) << "step " << step;
    ASSERT_EQ(1u, request.list.len);
    RFC1157VarBind& b = request.list.list[0];
    if (oidPrefixCompare(b.name, system, 7) != 0) {
      left = true;
      break;
    }
    std::string name = textOf(b.name);
    if (!names.empty()) {
      // GetNext moves forward: never the same name again.
      ASSERT_NE(names.back(), name);
    }
    names.push_back(name);
    if (name == "1.3.6.1.2.1.1.4.0") {
      contact = bytesOf(b.value.octets);
    } else if (name == "1.3.6.1.2.1.1.6.0") {
      location = bytesOf(b.value.octets);
    } else if (name == "1.3.6.1.2.1.1.3.0") {
      upTimeType = b.value.asnType;
    } else if (name == "1.3.6.1.2.1.1.2.0") {
      objectIdType = b.value.asnType;
    }
    // Ask for what follows this name, as the walk does: the name with a NULL value.
    AsnObjectIdentifier next{};
    ASSERT_TRUE(oidCopy(next, b.name));
    varBindListRelease(request.list);
    request.addOwned(next, nullValue());
  }
  EXPECT_TRUE(left) << "the walk never left the system group";
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ("1.3.6.1.2.1.1.1.0", names[0]);
  EXPECT_EQ(kContact, contact);
  EXPECT_EQ(kLocation, location);
  EXPECT_EQ(ASN_TIMETICKS, upTimeType);
  EXPECT_EQ(ASN_OBJECTIDENTIFIER, objectIdType);
}

TEST_F(SnmpdTest, SetThatIsAccepted) {
  Bindings set;
  set.add({1, 3, 6, 1, 2, 1, 1, 5, 0}, stringValue(ASN_OCTETSTRING, "pellamy-bench"));
  Exchange e = exchange(readWrite_, SNMP_PDU_SET, &set);
  ASSERT_TRUE(e.ok) << e.code << "\n" << log();
  EXPECT_EQ(SNMP_ERRORSTATUS_NOERROR, e.status);
  EXPECT_EQ(0, e.index);
  ASSERT_EQ(1u, set.list.len);
  EXPECT_EQ("pellamy-bench", bytesOf(set.list.list[0].value.octets));

  // Read it back: what follows sysContact.0 is sysName.0.
  Bindings get;
  get.add({1, 3, 6, 1, 2, 1, 1, 4, 0}, nullValue());
  e = exchange(readOnly_, SNMP_PDU_GETNEXT, &get);
  ASSERT_TRUE(e.ok) << e.code;
  EXPECT_EQ("1.3.6.1.2.1.1.5.0", textOf(get.list.list[0].name));
  EXPECT_EQ("pellamy-bench", bytesOf(get.list.list[0].value.octets));
}

// SNMPv1 agents answer a refused set with an error status and the failing binding's
// position (RFC 3584, 4.4: notWritable and noAccess become noSuchName, wrongType
// badValue).
TEST_F(SnmpdTest, SetsThatAreRefused) {
  struct Case {
    const char* label;
    bool readWrite;
    int32_t status;
    int32_t index;
  };
  const Case cases[] = {
      {"sysUpTime.0 is not writable", true, SNMP_ERRORSTATUS_NOSUCHNAME, 2},
      {"sysName.0 as an INTEGER", true, SNMP_ERRORSTATUS_BADVALUE, 2},
      {"the read-only community", false, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bindings set;
    if (c.readWrite) {
      // A good binding first, so the error index points past it.
      set.add({1, 3, 6, 1, 2, 1, 1, 5, 0}, stringValue(ASN_OCTETSTRING, "fine"));
    }
    if (std::string(c.label).rfind("sysUpTime", 0) == 0) {
      set.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 5));
    } else if (c.readWrite) {
      set.add({1, 3, 6, 1, 2, 1, 1, 5, 0}, integerValue(5));
    } else {
      set.add({1, 3, 6, 1, 2, 1, 1, 5, 0}, stringValue(ASN_OCTETSTRING, "refused"));
    }
    uint32_t sent = set.list.len;
    Exchange e = exchange(c.readWrite ? readWrite_ : readOnly_, SNMP_PDU_SET, &set);
    ASSERT_TRUE(e.ok) << e.code;
    EXPECT_EQ(c.status, e.status);
    EXPECT_EQ(c.index, e.index);
    EXPECT_EQ(sent, set.list.len);
  }
}

// An agent ignores a community it does not know: the request times out.
TEST_F(SnmpdTest, UnknownCommunityTimesOut) {
  ManagerSession stranger = openWith("stranger", 100, 1);
  ASSERT_NE(nullptr, stranger);
  Bindings request;
  request.add({1, 3, 6, 1, 2, 1, 1}, nullValue());
  Exchange e = exchange(stranger, SNMP_PDU_GETNEXT, &request);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(SNMP_MGR_ERROR_TIMEOUT, e.code);
  EXPECT_EQ("1.3.6.1.2.1.1", textOf(request.list.list[0].name));
}

// Traps from snmptrap, received by the process's one listener.
struct ExpectedVariable {
  const char* name;
  uint8_t type;
  std::string value;  // decimal for numbers, the text of an identifier, bytes of strings
};

std::string valueText(const AsnAny& value) {
  switch (value.asnType) {
    case ASN_INTEGER:
      return std::to_string(value.integer);
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      return std::to_string(value.ticks);
    case ASN_OBJECTIDENTIFIER:
      return textOf(value.object);
    case ASN_NULL:
      return "";
    default:
      // The string types, and every value held by its tag and octets.
      return bytesOf(value.octets);
  }
}

TEST(Snmptrap, TrapsOfBothVersionsFieldByField) {
  PELLAMY_REQUIRE(executable(PELLAMY_SNMPTRAP), "snmptrap is not installed");
  EventHandle event = listeningOnAnyPort();
  ASSERT_NE(nullptr, event);
  // snmptrap reads and writes its own state: keep it away from the machine's.
  char pattern[] = "/tmp/pellamy-snmptrap-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  ScopedEnvironment persistent("SNMP_PERSISTENT_DIR", dir);
  ScopedEnvironment configuration("SNMPCONFPATH", dir);
  const std::string port = std::to_string(trapListenPort());
  struct Case {
    const char* label;
    bool inform;                         // sent as an InformRequest (-Ci), which waits
                                         // for its Response: snmptrap fails without it
    std::vector<std::string> arguments;  // after the destination
    const char* destination;             // with the port appended
    const char* enterprise;
    const char* address;
    int32_t generic;
    int32_t specific;
    uint32_t timeStamp;
    std::vector<ExpectedVariable> variables;
  };
  const Case cases[] = {
      {"v1 enterprise specific",
       false,
       {"-v",
        "1",
        "1.3.6.1.4.1.121.3",
        "127.0.0.2",
        "6",
        "17",
        "4242",
        "1.3.6.1.4.1.121.2.7.0",
        "i",
        "-5",
        "1.3.6.1.4.1.121.2.8.0",
        "s",
        "hello",
        "1.3.6.1.4.1.121.2.9.0",
        "o",
        "1.3.6.1.4.1.121.1",
        "1.3.6.1.4.1.121.2.10.0",
        "a",
        "127.1.2.3",
        "1.3.6.1.4.1.121.2.11.0",
        "c",
        "4000000000",
        "1.3.6.1.4.1.121.2.12.0",
        "u",
        "77",
        "1.3.6.1.4.1.121.2.13.0",
        "t",
        "8080",
        "1.3.6.1.4.1.121.2.14.0",
        "x",
        "00FF"},
       "127.0.0.1:",
       "1.3.6.1.4.1.121.3",
       "127.0.0.2",
       6,
       17,
       4242,
       {{"1.3.6.1.4.1.121.2.7.0", ASN_INTEGER, "-5"},
        {"1.3.6.1.4.1.121.2.8.0", ASN_OCTETSTRING, "hello"},
        {"1.3.6.1.4.1.121.2.9.0", ASN_OBJECTIDENTIFIER, "1.3.6.1.4.1.121.1"},
        {"1.3.6.1.4.1.121.2.10.0", ASN_IPADDRESS, std::string("\x7f\x01\x02\x03", 4)},
        {"1.3.6.1.4.1.121.2.11.0", ASN_COUNTER, "4000000000"},
        {"1.3.6.1.4.1.121.2.12.0", ASN_GAUGE, "77"},
        {"1.3.6.1.4.1.121.2.13.0", ASN_TIMETICKS, "8080"},
        {"1.3.6.1.4.1.121.2.14.0", ASN_OCTETSTRING, std::string("\x00\xff", 2)}}},
      {"v1 INTEGER past 32 bits and Counter64, kept by their octets",
       false,
       {"-v", "1", "1.3.6.1.4.1.121.3", "127.0.0.4", "6", "18", "5", "1.3.6.1.4.1.121.2.7.0", "i",
        "4294967295", "1.3.6.1.4.1.121.2.8.0", "C", "123456789012"},
       "127.0.0.1:",
       "1.3.6.1.4.1.121.3",
       "127.0.0.4",
       6,
       18,
       5,
       {{"1.3.6.1.4.1.121.2.7.0", ASN_INTEGER_WIDE, std::string("\x00\xff\xff\xff\xff", 5)},
        {"1.3.6.1.4.1.121.2.8.0", ASN_COUNTER64, "\x1c\xbe\x99\x1a\x14"}}},
      {"v1 coldStart",
       false,
       {"-v", "1", "1.3.6.1.4.1.121", "127.0.0.3", "0", "0", "1"},
       "127.0.0.1:",
       "1.3.6.1.4.1.121",
       "127.0.0.3",
       0,
       0,
       1,
       {}},
      {"v2c linkUp",
       false,
       {"-v", "2c", "77", "1.3.6.1.6.3.1.1.5.4", "1.3.6.1.2.1.2.2.1.1.3", "i", "3"},
       "127.0.0.1:",
       "1.3.6.1.6.3.1.1.5",
       "127.0.0.1",
       3,
       0,
       77,
       {{"1.3.6.1.2.1.2.2.1.1.3", ASN_INTEGER, "3"}}},
      {"v2c enterprise specific with Counter64 and snmpTrapAddress",
       false,
       {"-v", "2c", "12345", "1.3.6.1.4.1.121.0.9", "1.3.6.1.4.1.121.2.7.0", "i", "5",
        "1.3.6.1.4.1.121.2.8.0", "C", "12345678901", "1.3.6.1.6.3.18.1.3.0", "a", "127.9.8.7",
        "1.3.6.1.4.1.121.2.9.0", "s", "after"},
       "127.0.0.1:",
       "1.3.6.1.4.1.121",
       "127.9.8.7",
       6,
       9,
       12345,
       {{"1.3.6.1.4.1.121.2.7.0", ASN_INTEGER, "5"},
        {"1.3.6.1.4.1.121.2.9.0", ASN_OCTETSTRING, "after"}}},
      {"v2c inform, acknowledged",
       true,
       {"-v", "2c", "99", "1.3.6.1.4.1.121.0.4", "1.3.6.1.4.1.121.2.7.0", "i", "8"},
       "127.0.0.1:",
       "1.3.6.1.4.1.121",
       "127.0.0.1",
       6,
       4,
       99,
       {{"1.3.6.1.4.1.121.2.7.0", ASN_INTEGER, "8"}}},
      {"v2c inform over IPv6, acknowledged",
       true,
       {"-v", "2c", "98", "1.3.6.1.4.1.121.0.3"},
       "udp6:[::1]:",
       "1.3.6.1.4.1.121",
       "0.0.0.0",
       6,
       3,
       98,
       {}},
      {"v2c over IPv6",
       false,
       {"-v", "2c", "5", "1.3.6.1.4.1.121.2.3"},
       "udp6:[::1]:",
       "1.3.6.1.4.1.121.2",
       "0.0.0.0",
       6,
       3,
       5,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (std::string(c.destination).rfind("udp6", 0) == 0 &&
        !testsupport::rowRuns(ipv6Loopback(), "no IPv6 loopback: the trap over IPv6")) {
      continue;
    }
    ASSERT_TRUE(eventReset(event));
    std::vector<std::string> argv = {PELLAMY_SNMPTRAP, "-c", "public", "-m", ""};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.begin() + 2);  // -v N
    if (c.inform) {
      // One try, waiting up to 20 s for the Response.
      argv.insert(argv.end(), {"-Ci", "-r", "0", "-t", "20"});
    }
    argv.push_back(std::string(c.destination) + port);
    argv.insert(argv.end(), c.arguments.begin() + 2, c.arguments.end());
    std::string logPath = dir + "/snmptrap.log";
    pid_t pid = spawn(argv, logPath);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, finish(pid, 30000)) << readFile(logPath);
    unlink(logPath.c_str());

    TakenTrap trap;
    bool got = false;
    for (int i = 0; i < 6000 && !got; ++i) {  // up to 30 s
      got = trap.take();
      if (!got) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(c.enterprise, textOf(trap.enterprise));
    EXPECT_EQ(c.address, trap.addressText());
    EXPECT_EQ(c.generic, trap.generic);
    EXPECT_EQ(c.specific, trap.specific);
    EXPECT_EQ(c.timeStamp, trap.timeStamp);
    ASSERT_EQ(c.variables.size(), trap.variables.len);
    for (uint32_t i = 0; i < trap.variables.len; ++i) {
      SCOPED_TRACE(c.variables[i].name);
      EXPECT_EQ(c.variables[i].name, textOf(trap.variables.list[i].name));
      EXPECT_EQ(c.variables[i].type, trap.variables.list[i].value.asnType);
      EXPECT_EQ(c.variables[i].value, valueText(trap.variables.list[i].value));
    }
    EXPECT_FALSE(trap.take());
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, std::system(cleanup.c_str()));
}

}  // namespace
