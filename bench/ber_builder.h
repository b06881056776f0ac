// A small BER writer for the benchmarks and the trap sender: it builds SNMP messages
// byte by byte, independently of the platform codec, so that what is measured or sent
// does not depend on the code under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace benchber {

using Bytes = std::vector<uint8_t>;

// tlv returns `tag`, the definite length of `content` (short or long form) and
// `content`.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t octets[8];
    int count = 0;
    while (n > 0 && count < 8) {
      octets[count++] = static_cast<uint8_t>(n & 0xFF);
      n >>= 8;
    }
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) {
      out.push_back(octets[i]);
    }
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// concat joins encodings in order.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// integer returns a signed INTEGER in the fewest octets.
inline Bytes integer(int32_t value, uint8_t tag = 0x02) {
  Bytes content;
  auto v = static_cast<int64_t>(value);
  for (int shift = 24; shift > 0; shift -= 8) {
    int64_t top = v >> shift;
    uint8_t next = static_cast<uint8_t>((v >> (shift - 8)) & 0xFF);
    bool redundant = (top == 0 && (next & 0x80) == 0) || (top == -1 && (next & 0x80) != 0);
    if (!redundant || !content.empty()) {
      content.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
    }
  }
  content.push_back(static_cast<uint8_t>(v & 0xFF));
  return tlv(tag, content);
}

// unsignedValue returns an application-tagged unsigned 32-bit value (Counter, Gauge,
// TimeTicks) in the fewest octets, with a leading zero octet when the top bit is set.
inline Bytes unsignedValue(uint8_t tag, uint32_t value) {
  Bytes content;
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto octet = static_cast<uint8_t>((value >> shift) & 0xFF);
    if (!started && octet == 0 && shift > 0) {
      continue;
    }
    if (!started && (octet & 0x80) != 0) {
      content.push_back(0);
    }
    started = true;
    content.push_back(octet);
  }
  return tlv(tag, content);
}

inline Bytes octets(std::string_view text, uint8_t tag = 0x04) {
  return tlv(tag, Bytes(text.begin(), text.end()));
}

inline Bytes null() {
  return tlv(0x05, {});
}

// oid returns an OBJECT IDENTIFIER of at least two arcs, the first 0 to 2.
inline Bytes oid(const std::vector<uint32_t>& arcs) {
  Bytes content;
  auto arc = [&content](uint32_t value) {
    uint8_t groups[5];
    int count = 0;
    do {
      groups[count++] = static_cast<uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0 && count < 5);
    for (int i = count - 1; i >= 0; --i) {
      content.push_back(static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
    }
  };
  arc(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) {
    arc(arcs[i]);
  }
  return tlv(0x06, content);
}

inline Bytes varBind(const std::vector<uint32_t>& name, const Bytes& value) {
  return tlv(0x30, concat({oid(name), value}));
}

// trapV1 returns an SNMPv1 Trap message.
inline Bytes trapV1(std::string_view community, const std::vector<uint32_t>& enterprise,
                    const uint8_t (&address)[4], int32_t generic, int32_t specific,
                    uint32_t timeStamp, const Bytes& bindings) {
  Bytes pdu = concat({oid(enterprise), tlv(0x40, Bytes(address, address + 4)), integer(generic),
                      integer(specific), unsignedValue(0x43, timeStamp), tlv(0x30, bindings)});
  return tlv(0x30, concat({integer(0), octets(community), tlv(0xA4, pdu)}));
}

// pduMessage returns a message of `version` carrying a request-style PDU.
inline Bytes pduMessage(int32_t version, std::string_view community, uint8_t pduType,
                        int32_t requestId, int32_t errorStatus, int32_t errorIndex,
                        const Bytes& bindings) {
  Bytes pdu =
      concat({integer(requestId), integer(errorStatus), integer(errorIndex), tlv(0x30, bindings)});
  return tlv(0x30, concat({integer(version), octets(community), tlv(pduType, pdu)}));
}

// The trap the benchmarks decode and the sender sends: the product's enterprise
// 1.3.6.1.4.1.121.3, enterprise-specific trap 1 from 127.0.0.1, with three bindings
// of which the first, 1.3.6.1.4.1.121.3.1.0, is an INTEGER sequence number.
inline Bytes productTrap(int32_t sequence) {
  static const uint8_t kLoopback[4] = {127, 0, 0, 1};
  Bytes bindings =
      concat({varBind({1, 3, 6, 1, 4, 1, 121, 3, 1, 0}, integer(sequence)),
              varBind({1, 3, 6, 1, 4, 1, 121, 3, 2, 0}, octets("disk full on volume 2")),
              varBind({1, 3, 6, 1, 4, 1, 121, 3, 3, 0}, unsignedValue(0x41, 123456))});
  return trapV1("public", {1, 3, 6, 1, 4, 1, 121, 3}, kLoopback, 6, 1, 4242, bindings);
}

}  // namespace benchber
