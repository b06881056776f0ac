// Micro-benchmarks of the hot paths: decoding the messages a manager receives, the
// trap receiver's scan of a datagram, a trap's decoding into a group of the shared
// allocator as SnmpMgrGetTrap takes it, harkel's report of it, encoding the request a
// walk sends, rendering a value, and harkel's JSON record of a trap. Each reports the
// heap allocations per operation as the counter "allocs".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/common/snmp.h"
#include "agent/common/trapintake.h"
#include "bench/alloc_counter.h"
#include "bench/ber_builder.h"
#include "harkel/json_record.h"
#include "harkel/report.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/codec.h"
#include "platform/snmp/stack.h"

namespace {

using benchber::Bytes;

// AllocationScope records the allocations made between its construction and
// report(), and sets them per iteration on the benchmark's "allocs" counter.
class AllocationScope {
 public:
  AllocationScope() : start_(allocationCount()) {}
  void report(benchmark::State& state) const {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - start_),
                                                  benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t start_;
};

Bytes v2cTrap() {
  using namespace benchber;
  Bytes bindings = concat({
      varBind({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(0x43, 98765)),
      varBind({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oid({1, 3, 6, 1, 4, 1, 121, 3, 0, 1})),
      varBind({1, 3, 6, 1, 4, 1, 121, 3, 1, 0}, integer(7)),
      varBind({1, 3, 6, 1, 4, 1, 121, 3, 2, 0}, octets("disk full on volume 2")),
      varBind({1, 3, 6, 1, 4, 1, 121, 3, 3, 0}, unsignedValue(0x41, 123456)),
  });
  return pduMessage(1, "public", SNMP_PDU_V2TRAP, 0x1234567, 0, 0, bindings);
}

Bytes getResponse() {
  using namespace benchber;
  Bytes bindings =
      varBind({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, octets("Pellamy agent version 4.2 (build 1187)"));
  return pduMessage(0, "public", SNMP_PDU_RESPONSE, 0x1234567, 0, 0, bindings);
}

// messageLoop times `read` (true when it takes the message) over `message`, once it has
// taken it a first time, with the heap allocations per operation and the bytes read.
template <typename Read>
void messageLoop(benchmark::State& state, const Bytes& message, Read read) {
  if (!read(message)) {
    state.SkipWithError("the message is refused");
    return;
  }
  AllocationScope allocations;
  for (auto _ : state) {
    read(message);
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

// A decoding as a manager makes it, the records released after.
bool decode(const Bytes& message) {
  SnmpMessage decoded;
  bool ok = snmpMessageDecode(message.data(), message.size(), &decoded);
  benchmark::DoNotOptimize(decoded.bindings.len);
  snmpMessageRelease(&decoded);
  return ok;
}

// The receiver's check of each datagram: every rule of the decoder, nothing kept.
bool scan(const Bytes& message) {
  SnmpMessageShape shape;
  bool ok = snmpMessageScan(message.data(), message.size(), &shape);
  benchmark::DoNotOptimize(shape.bindings);
  return ok;
}

void BM_DecodeTrapV1(benchmark::State& state) {
  messageLoop(state, benchber::productTrap(17), decode);
}
BENCHMARK(BM_DecodeTrapV1);

void BM_DecodeTrapV2c(benchmark::State& state) {
  messageLoop(state, v2cTrap(), decode);
}
BENCHMARK(BM_DecodeTrapV2c);

void BM_DecodeGetResponse(benchmark::State& state) {
  messageLoop(state, getResponse(), decode);
}
BENCHMARK(BM_DecodeGetResponse);

void BM_ScanTrapV1(benchmark::State& state) {
  messageLoop(state, benchber::productTrap(17), scan);
}
BENCHMARK(BM_ScanTrapV1);

void BM_ScanTrapV2c(benchmark::State& state) {
  messageLoop(state, v2cTrap(), scan);
}
BENCHMARK(BM_ScanTrapV2c);

// A trap as SnmpMgrGetTrap takes it, its records from a group of the shared allocator,
// then harkel's report of it composed into a kept text, and the records released as
// drainTraps releases them.
void BM_TakeAndReportTrapV1(benchmark::State& state) {
  Bytes message = benchber::productTrap(17);
  UdpEndpoint sender{};
  std::string text;
  text.reserve(4096);
  AllocationScope allocations;
  for (auto _ : state) {
    SnmpMessage decoded;
    StackTrap trap;
    sharedGroupBegin();
    bool taken = snmpMessageDecode(message.data(), message.size(), &decoded) &&
                 trapFromMessage(&decoded, sender, &trap);
    sharedGroupEnd();
    if (!taken) {
      state.SkipWithError("the trap does not decode");
      return;
    }
    TrapRecord record{trap.enterprise,
                      trap.agentAddress,
                      trap.genericTrap,
                      trap.specificTrap,
                      trap.timeStamp,
                      trap.variables,
                      isOwnEnterprise(trap.enterprise)};
    text.clear();
    appendTrapLine(text, record);
    for (uint32_t i = 0; i < record.variables.len; ++i) {
      appendBindingLine(text, record.variables.list[i]);
    }
    benchmark::DoNotOptimize(text.data());
    sharedFree(record.agentAddress.stream);
    oidRelease(record.enterprise);
    varBindListRelease(record.variables);
  }
  allocations.report(state);
}
BENCHMARK(BM_TakeAndReportTrapV1);

// One step of a walk: a GetNextRequest of one name, encoded into a reused buffer.
void BM_EncodeGetNextRequest(benchmark::State& state) {
  uint32_t ids[] = {1, 3, 6, 1, 4, 1, 121, 2, 7, 0};
  RFC1157VarBind binding{};
  binding.name.idLength = 10;
  binding.name.ids = ids;
  binding.value.asnType = ASN_NULL;
  SnmpMessage message{};
  message.version = SNMP_VERSION_1;
  static char community[] = "public";
  message.community.stream = reinterpret_cast<uint8_t*>(community);
  message.community.length = 6;
  message.pduType = SNMP_PDU_GETNEXT;
  message.requestId = 0x1234567;
  message.bindings.list = &binding;
  message.bindings.len = 1;
  std::vector<uint8_t> out;
  out.reserve(SNMP_MAX_MESSAGE);
  if (!snmpMessageEncode(message, &out)) {
    state.SkipWithError("the request does not encode");
    return;
  }
  AllocationScope allocations;
  for (auto _ : state) {
    out.clear();
    snmpMessageEncode(message, &out);
    benchmark::DoNotOptimize(out.data());
  }
  allocations.report(state);
}
BENCHMARK(BM_EncodeGetNextRequest);

// The rendering of a 64-byte OCTET STRING, mostly printable with a few control bytes,
// into a reused string.
void BM_AppendValueText(benchmark::State& state) {
  uint8_t bytes[64];
  for (int i = 0; i < 64; ++i) {
    bytes[i] = static_cast<uint8_t>(i % 16 == 15 ? '\t' : 'a' + i % 26);
  }
  AsnAny value{};
  value.asnType = ASN_OCTETSTRING;
  value.octets.stream = bytes;
  value.octets.length = 64;
  std::string text;
  text.reserve(1024);
  AllocationScope allocations;
  for (auto _ : state) {
    text.clear();
    appendValueText(text, value);
    benchmark::DoNotOptimize(text.data());
  }
  allocations.report(state);
}
BENCHMARK(BM_AppendValueText);

// The JSON record of harkel --json for the SNMPv2c trap above (a trap's whole record,
// sender and time included), into a reused string: no allocation once it has grown.
void BM_AppendTrapJson(benchmark::State& state) {
  Bytes message = v2cTrap();
  SnmpMessage decoded;
  ReceivedTrap trap;
  UdpEndpoint sender{};
  if (!snmpMessageDecode(message.data(), message.size(), &decoded) ||
      !receivedTrapFromMessage(&decoded, sender, &trap)) {
    state.SkipWithError("the trap does not decode");
    return;
  }
  trap.receivedMicroseconds = 1798199077123456;
  std::string record;
  record.reserve(1024);
  AllocationScope allocations;
  for (auto _ : state) {
    record.clear();
    appendTrapJson(record, trap, true);
    benchmark::DoNotOptimize(record.data());
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
  releaseReceivedTrap(&trap);
}
BENCHMARK(BM_AppendTrapJson);

}  // namespace

BENCHMARK_MAIN();
