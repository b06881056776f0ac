// walk_bench: the test console's walk of the product subtree and nothing else, for
// timing against other walkers on the same agent.
//
//   PELLAMY_SNMP_PORT=P walk_bench AGENT COMMUNITY [WALKS]
//
// Opens a session as the console does (500 ms, 3 retries) and walks WALKS times
// (default 1), printing what the console's walk prints.
#include <cstdio>
#include <cstdlib>

#include "agent/common/output.h"
#include "agentcheck/session.h"
#include "agentcheck/walk.h"
#include "platform/snmp_manager.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: walk_bench AGENT COMMUNITY [WALKS]\n");
    return 2;
  }
  int walks = argc > 3 ? std::atoi(argv[3]) : 1;
  ManagerSession session = SnmpMgrOpen(argv[1], argv[2], kSessionTimeoutMs, kSessionRetries);
  if (session == nullptr) {
    std::fprintf(stderr, "walk_bench: no session\n");
    return 1;
  }
  for (int i = 0; i < walks && i < 1000; ++i) {
    walkSubtree(session);
  }
  // The walk's lines wait in the output buffer; the last of them leave with this.
  flushOutput();
  return 0;
}
