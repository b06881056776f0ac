#include "harkel/json_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A record is written through a cursor into room made at the end of the caller's
// string, so that its pieces are copied in place rather than appended a call at a time.
// `at` is where the next character goes, `end` the end of the room; `finish` cuts the
// string back to what was written.
struct Cursor {
  std::string* out;
  char* at;
  char* end;
};

// A record's usual size, for the room made at the start.
constexpr size_t kFirstRoom = 1024;

void makeRoom(Cursor& c, size_t wanted) {
  size_t used = static_cast<size_t>(c.at - c.out->data());
  c.out->resize(std::max(c.out->size() * 2, used + wanted + kFirstRoom));
  c.at = c.out->data() + used;
  c.end = c.out->data() + c.out->size();
}

Cursor startCursor(std::string& out) {
  Cursor c{&out, out.data() + out.size(), out.data() + out.size()};
  makeRoom(c, 0);
  return c;
}

void finish(Cursor& c) {
  c.out->resize(static_cast<size_t>(c.at - c.out->data()));
}

// room makes sure `n` more characters fit and returns where they go.
inline char* room(Cursor& c, size_t n) {
  if (static_cast<size_t>(c.end - c.at) < n) {
    makeRoom(c, n);
  }
  return c.at;
}

inline void put(Cursor& c, char ch) {
  *room(c, 1) = ch;
  ++c.at;
}

inline void put(Cursor& c, std::string_view text) {
  if (text.empty()) {
    return;  // its data may be null, which memcpy must never see
  }
  std::memcpy(room(c, text.size()), text.data(), text.size());
  c.at += text.size();
}

template <typename Number>
inline void putNumber(Cursor& c, Number number) {
  constexpr size_t kDigits = 24;  // of any 64-bit number, with its sign
  char* to = room(c, kDigits);
  c.at = std::to_chars(to, to + kDigits, number).ptr;
}

// putDigits writes `number` in exactly `width` decimal digits.
void putDigits(Cursor& c, uint64_t number, int width) {
  char* to = room(c, static_cast<size_t>(width));
  for (int i = width - 1; i >= 0; --i) {
    to[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  c.at += width;
}

void putHex(Cursor& c, const uint8_t* bytes, size_t length) {
  char* to = room(c, 2 * length);
  for (size_t i = 0; i < length; ++i) {
    to[2 * i] = kHexDigits[bytes[i] >> 4];
    to[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  c.at += 2 * length;
}

void putQuotedHex(Cursor& c, const uint8_t* bytes, size_t length) {
  put(c, '"');
  putHex(c, bytes, length);
  put(c, '"');
}

// The identifier written last on this thread, its first kRememberedArcs arcs and their
// text, kept from one record to the next: a trap's identifiers mostly begin as the one
// before them did (its enterprise, or the trap before's).
constexpr uint32_t kRememberedArcs = 32;
struct RememberedOid {
  uint32_t length;  // arcs remembered
  uint32_t ids[kRememberedArcs];
  uint16_t ends[kRememberedArcs];   // where the text of each arc ends
  char text[kRememberedArcs * 11];  // the arcs' text, dots between
};
thread_local RememberedOid rememberedOid;

void putOid(Cursor& c, const AsnObjectIdentifier& oid) {
  constexpr size_t kArc = 11;  // a 32-bit arc and its dot
  char* to = room(c, 2 + kArc * static_cast<size_t>(oid.idLength));
  *to++ = '"';
  RememberedOid& last = rememberedOid;
  uint32_t most = std::min(last.length, oid.idLength);
  uint32_t shared = 0;
  while (shared < most && last.ids[shared] == oid.ids[shared]) {
    ++shared;
  }
  char* const text = to;
  if (shared != 0) {
    std::memcpy(to, last.text, last.ends[shared - 1]);
    to += last.ends[shared - 1];
  }
  for (uint32_t i = shared; i < oid.idLength; ++i) {
    if (i != 0) {
      *to++ = '.';
    }
    uint32_t arc = oid.ids[i];
    if (arc < 10) {  // most arcs: one digit
      *to++ = static_cast<char>('0' + arc);
    } else {
      to = std::to_chars(to, to + kArc, arc).ptr;
    }
    if (i < kRememberedArcs) {
      last.ids[i] = arc;
      last.ends[i] = static_cast<uint16_t>(to - text);
    }
  }
  last.length = std::min(oid.idLength, kRememberedArcs);
  if (last.length > shared) {
    size_t from = shared == 0 ? 0 : last.ends[shared - 1];
    std::memcpy(last.text + from, text + from, last.ends[last.length - 1] - from);
  }
  *to++ = '"';
  c.at = to;
}

// putUnsignedDigits writes the `length` octets at `octets` as an unsigned number, most
// significant first, in decimal. Past 64 bits the octets are divided by 10^9 in turn, a
// 32-bit limb at a time.
void putUnsignedDigits(Cursor& c, const uint8_t* octets, size_t length) {
  while (length > 0 && octets[0] == 0) {
    ++octets;
    --length;
  }
  if (length <= 8) {
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
      value = (value << 8) | octets[i];
    }
    putNumber(c, value);
    return;
  }
  std::vector<uint32_t> limbs((length + 3) / 4, 0);  // most significant first
  size_t lead = limbs.size() * 4 - length;           // zero octets in front
  for (size_t i = 0; i < length; ++i) {
    size_t at = lead + i;
    limbs[at / 4] |= static_cast<uint32_t>(octets[i]) << (8 * (3 - at % 4));
  }
  std::vector<uint32_t> chunks;  // of nine digits each, least significant first
  size_t first = 0;
  while (first < limbs.size()) {
    uint64_t remainder = 0;
    for (size_t i = first; i < limbs.size(); ++i) {
      uint64_t current = (remainder << 32) | limbs[i];
      limbs[i] = static_cast<uint32_t>(current / 1000000000u);
      remainder = current % 1000000000u;
    }
    chunks.push_back(static_cast<uint32_t>(remainder));
    while (first < limbs.size() && limbs[first] == 0) {
      ++first;
    }
  }
  putNumber(c, chunks.back());
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    putDigits(c, chunks[i], 9);
  }
}

void putIntegerDigits(Cursor& c, const uint8_t* octets, size_t length) {
  if (length == 0 || octets == nullptr) {
    put(c, '0');
    return;
  }
  const bool negative = (octets[0] & 0x80) != 0;
  // Octets that only repeat the sign go.
  while (length > 1 && ((octets[0] == 0x00 && (octets[1] & 0x80) == 0) ||
                        (octets[0] == 0xff && (octets[1] & 0x80) != 0))) {
    ++octets;
    --length;
  }
  if (length <= 8) {
    uint64_t bits = negative ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < length; ++i) {
      bits = (bits << 8) | octets[i];
    }
    putNumber(c, static_cast<int64_t>(bits));
    return;
  }
  if (!negative) {
    putUnsignedDigits(c, octets, length);
    return;
  }
  // The magnitude of a negative number: the octets inverted, plus one.
  std::vector<uint8_t> magnitude(octets, octets + length);
  for (uint8_t& octet : magnitude) {
    octet = static_cast<uint8_t>(~octet);
  }
  for (size_t i = magnitude.size(); i-- > 0;) {
    if (++magnitude[i] != 0) {
      break;
    }
  }
  put(c, '-');
  putUnsignedDigits(c, magnitude.data(), magnitude.size());
}

// The bytes a JSON string takes as they are, but for 0xc2, which may begin a C1
// control.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x100; ++byte) {
    plain[byte] = byte != '"' && byte != '\\' && byte != 0x7f;
  }
  return plain;
}();

void putJsonString(Cursor& c, const uint8_t* bytes, size_t length) {
  put(c, '"');
  size_t run = 0;  // where the bytes not yet written begin
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = bytes[i];
    bool c1 = byte == 0xc2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9f;
    if (kPlainBytes[byte] && !c1) {
      continue;
    }
    put(c, std::string_view(reinterpret_cast<const char*>(bytes + run), i - run));
    uint32_t code = byte;
    if (c1) {
      code = bytes[++i];  // U+0080 to U+009F, two octets in UTF-8
    }
    switch (code) {
      case '"':
        put(c, "\\\"");
        break;
      case '\\':
        put(c, "\\\\");
        break;
      case '\b':
        put(c, "\\b");
        break;
      case '\f':
        put(c, "\\f");
        break;
      case '\n':
        put(c, "\\n");
        break;
      case '\r':
        put(c, "\\r");
        break;
      case '\t':
        put(c, "\\t");
        break;
      default: {
        char* to = room(c, 6);
        std::memcpy(to, "\\u00", 4);
        to[4] = kHexDigits[code >> 4];
        to[5] = kHexDigits[code & 0x0f];
        c.at += 6;
        break;
      }
    }
    run = i + 1;
  }
  put(c, std::string_view(reinterpret_cast<const char*>(bytes + run), length - run));
  put(c, '"');
}

void putRfc3339Time(Cursor& c, int64_t microseconds) {
  // The traps of one batch share their time (the receiver reads the clock once a
  // batch): the last time's text is kept for the next record.
  constexpr size_t kLength = 27;  // "2026-12-25T11:44:37.123456Z"
  thread_local int64_t lastTime = INT64_MIN;
  thread_local char lastText[kLength];
  if (microseconds == lastTime) {
    put(c, std::string_view(lastText, kLength));
    return;
  }
  char* start = room(c, kLength);
  constexpr int64_t kPerDay = int64_t{86400} * 1000000;
  int64_t days = microseconds / kPerDay;
  int64_t within = microseconds % kPerDay;
  if (within < 0) {
    within += kPerDay;
    --days;
  }
  // The civil date of a day count from 1970-01-01 (the proleptic Gregorian calendar, in
  // eras of 400 years from 0000-03-01).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  // RFC 3339 has four digits of year; a clock outside them shows its nearest bound.
  year = year < 0 ? 0 : year > 9999 ? 9999 : year;
  int64_t seconds = within / 1000000;
  putDigits(c, static_cast<uint64_t>(year), 4);
  put(c, '-');
  putDigits(c, static_cast<uint64_t>(month), 2);
  put(c, '-');
  putDigits(c, static_cast<uint64_t>(day), 2);
  put(c, 'T');
  putDigits(c, static_cast<uint64_t>(seconds / 3600), 2);
  put(c, ':');
  putDigits(c, static_cast<uint64_t>(seconds / 60 % 60), 2);
  put(c, ':');
  putDigits(c, static_cast<uint64_t>(seconds % 60), 2);
  put(c, '.');
  putDigits(c, static_cast<uint64_t>(within % 1000000), 6);
  put(c, 'Z');
  lastTime = microseconds;
  std::memcpy(lastText, start, kLength);
}

void putAddressText(Cursor& c, const uint8_t* address, uint32_t length) {
  if (length == 4) {
    char* to = room(c, 15);
    for (int i = 0; i < 4; ++i) {
      if (i != 0) {
        *to++ = '.';
      }
      to = std::to_chars(to, to + 3, address[i]).ptr;
    }
    c.at = to;
    return;
  }
  if (length != 16) {
    return;
  }
  uint32_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint32_t>(address[2 * i]) << 8 | address[2 * i + 1];
  }
  // RFC 5952, 4.2: the longest run of two or more zero groups becomes "::", the first of
  // the longest where two are as long.
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) {
      ++i;
    }
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  char* to = room(c, 40);  // eight groups of four and their colons
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *to++ = ':';
      *to++ = ':';
      i += bestLength - 1;
      continue;
    }
    if (i != 0 && i != bestStart + bestLength) {
      *to++ = ':';
    }
    to = std::to_chars(to, to + 4, groups[i], 16).ptr;
  }
  c.at = to;
}

// putTypeAndValueKey writes the binding's type and the value's key: the name of an SMI
// type, or "0x45" and the like for a tag outside them (`name` empty).
void putTypeAndValueKey(Cursor& c, uint8_t tag, std::string_view name) {
  put(c, "\"type\":\"");
  if (!name.empty()) {
    put(c, name);
  } else {
    char* to = room(c, 4);
    to[0] = '0';
    to[1] = 'x';
    to[2] = kHexDigits[tag >> 4];
    to[3] = kHexDigits[tag & 0x0f];
    c.at += 4;
  }
  put(c, "\",\"value\":");
}

// putHexMember writes the member "hex" with the `length` octets at `bytes`.
void putHexMember(Cursor& c, const uint8_t* bytes, size_t length) {
  put(c, ",\"hex\":");
  putQuotedHex(c, bytes, length);
}

// The value of a Counter64's content octets, unsigned (agents send 2^64 - 1 both with
// and without the leading zero octet), in `*value`; false when they hold no 64-bit
// number (none at all, or more than 64 bits of it).
bool counter64Value(const AsnOctetString& octets, uint64_t* value) {
  const uint8_t* at = octets.stream;
  size_t length = octets.length;
  if (length == 0 || at == nullptr) {
    return false;
  }
  while (length > 1 && at[0] == 0) {
    ++at;
    --length;
  }
  if (length > 8) {
    return false;
  }
  *value = 0;
  for (size_t i = 0; i < length; ++i) {
    *value = (*value << 8) | at[i];
  }
  return true;
}

// The name of an SMI type; empty for a tag outside them.
std::string_view typeName(uint8_t tag) {
  switch (tag) {
    case ASN_INTEGER:
    case ASN_INTEGER_WIDE:
      return "INTEGER";
    case ASN_OCTETSTRING:
      return "OCTET STRING";
    case ASN_NULL:
      return "NULL";
    case ASN_OBJECTIDENTIFIER:
      return "OBJECT IDENTIFIER";
    case ASN_IPADDRESS:
      return "IpAddress";
    case ASN_COUNTER:
    case ASN_COUNTER_WIDE:
      return "Counter";
    case ASN_GAUGE:
    case ASN_GAUGE_WIDE:
      return "Gauge";
    case ASN_TIMETICKS:
    case ASN_TIMETICKS_WIDE:
      return "TimeTicks";
    case ASN_OPAQUE:
      return "Opaque";
    case ASN_COUNTER64:
      return "Counter64";
    case SNMP_EXCEPTION_NOSUCHOBJECT:
      return "noSuchObject";
    case SNMP_EXCEPTION_NOSUCHINSTANCE:
      return "noSuchInstance";
    case SNMP_EXCEPTION_ENDOFMIBVIEW:
      return "endOfMibView";
    default:
      return {};
  }
}

void putBinding(Cursor& c, const RFC1157VarBind& binding) {
  const AsnAny& value = binding.value;
  const AsnOctetString& octets = value.octets;
  put(c, "{\"oid\":");
  putOid(c, binding.name);
  put(c, ',');
  std::string_view name = typeName(value.asnType);
  uint64_t counter64 = 0;
  if (value.asnType == ASN_COUNTER64 && !counter64Value(octets, &counter64)) {
    name = {};  // no 64-bit number: shown as its tag and octets
  }
  putTypeAndValueKey(c, value.asnType, name);
  switch (name.empty() ? 0 : value.asnType) {
    case ASN_INTEGER:
      putNumber(c, value.integer);
      break;
    case ASN_INTEGER_WIDE:
      putIntegerDigits(c, octets.stream, octets.length);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      putNumber(c, value.counter);
      break;
    case ASN_COUNTER_WIDE:
    case ASN_GAUGE_WIDE:
    case ASN_TIMETICKS_WIDE:
      putUnsignedDigits(c, octets.stream, octets.length);
      break;
    case ASN_COUNTER64:
      put(c, '"');
      putNumber(c, counter64);
      put(c, '"');
      break;
    case ASN_OCTETSTRING:
      if (isValidUtf8(octets.stream, octets.length)) {
        putJsonString(c, octets.stream, octets.length);
      } else {
        put(c, "null");
      }
      putHexMember(c, octets.stream, octets.length);
      break;
    case ASN_OBJECTIDENTIFIER:
      putOid(c, value.object);
      break;
    case ASN_IPADDRESS:
      if (value.address.length == 4) {
        put(c, '"');
        putAddressText(c, value.address.stream, 4);
        put(c, '"');
      } else {
        put(c, "null");
      }
      putHexMember(c, value.address.stream, value.address.length);
      break;
    case ASN_NULL:
      put(c, "null");
      break;
    case SNMP_EXCEPTION_NOSUCHOBJECT:
    case SNMP_EXCEPTION_NOSUCHINSTANCE:
    case SNMP_EXCEPTION_ENDOFMIBVIEW:
      put(c, "null");
      // An exception carries nothing; what an agent put in one all the same is kept.
      if (octets.length != 0) {
        putHexMember(c, octets.stream, octets.length);
      }
      break;
    default:  // Opaque, and any tag outside the SMI's types
      put(c, "null");
      putHexMember(c, octets.stream, octets.length);
      break;
  }
  put(c, '}');
}

std::string_view pduName(uint8_t pduType) {
  switch (pduType) {
    case SNMP_PDU_TRAP:
      return "trap";
    case SNMP_PDU_INFORM:
      return "inform";
    default:
      return "trap2";
  }
}

}  // namespace

bool isValidUtf8(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    // Eight ASCII bytes at a time.
    uint64_t eight = 0;
    if (length - i >= sizeof eight) {
      std::memcpy(&eight, bytes + i, sizeof eight);
      if ((eight & 0x8080808080808080u) == 0) {
        i += sizeof eight;
        continue;
      }
    }
    uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t lowest = 0;  // the smallest code point of this length: below is overlong
    uint32_t code = 0;
    if ((lead & 0xe0) == 0xc0) {
      extra = 1;
      lowest = 0x80;
      code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
      lowest = 0x800;
      code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
      lowest = 0x10000;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (length - i <= extra) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t next = bytes[i + k];
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3fu);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

void appendJsonString(std::string& out, const uint8_t* bytes, size_t length) {
  Cursor c = startCursor(out);
  putJsonString(c, bytes, length);
  finish(c);
}

void appendRfc3339Time(std::string& out, int64_t microseconds) {
  Cursor c = startCursor(out);
  putRfc3339Time(c, microseconds);
  finish(c);
}

void appendAddressJsonText(std::string& out, const uint8_t* address, uint32_t length) {
  Cursor c = startCursor(out);
  putAddressText(c, address, length);
  finish(c);
}

void appendIntegerDigits(std::string& out, const uint8_t* octets, size_t length) {
  Cursor c = startCursor(out);
  putIntegerDigits(c, octets, length);
  finish(c);
}

namespace {

void putTrap(Cursor& c, const ReceivedTrap& trap, bool own) {
  put(c, "{\"received\":\"");
  putRfc3339Time(c, trap.receivedMicroseconds);
  if (trap.sourceAddressLength == 4 || trap.sourceAddressLength == 16) {
    put(c, "\",\"source\":\"");
    putAddressText(c, trap.sourceAddress, trap.sourceAddressLength);
    put(c, "\",\"source_port\":");
    putNumber(c, trap.sourcePort);
  } else {
    put(c, "\",\"source\":null,\"source_port\":null");
  }
  put(c, trap.version == 0 ? ",\"version\":\"1\",\"pdu\":\"" : ",\"version\":\"2c\",\"pdu\":\"");
  put(c, pduName(trap.pduType));
  put(c, "\",\"enterprise\":");
  putOid(c, trap.enterprise);
  put(c, ",\"agent_address\":");
  if (trap.agentAddress.length == 4) {
    put(c, '"');
    putAddressText(c, trap.agentAddress.stream, 4);
    put(c, '"');
  } else {
    put(c, "null,\"agent_address_hex\":");
    putQuotedHex(c, trap.agentAddress.stream, trap.agentAddress.length);
  }
  put(c, ",\"generic\":");
  putNumber(c, trap.genericTrap);
  put(c, ",\"specific\":");
  putNumber(c, trap.specificTrap);
  put(c, ",\"timestamp\":");
  putNumber(c, trap.timeStamp);
  put(c, ",\"trap_oid\":");
  if (trap.trapOid.idLength != 0) {
    putOid(c, trap.trapOid);
  } else {
    put(c, "null");
  }
  put(c, own ? ",\"product\":true,\"bindings\":[" : ",\"product\":false,\"bindings\":[");
  for (uint32_t i = 0; i < trap.bindings.len; ++i) {
    if (i != 0) {
      put(c, ',');
    }
    putBinding(c, trap.bindings.list[i]);
  }
  put(c, "]}");
}

}  // namespace

void appendTrapJson(std::string& out, const ReceivedTrap& trap, bool own) {
  Cursor c = startCursor(out);
  putTrap(c, trap, own);
  finish(c);
}

std::string_view trapJsonLine(std::string& buffer, const ReceivedTrap& trap, bool own) {
  // The buffer keeps its size: what it holds is room for the next record.
  Cursor c{&buffer, buffer.data(), buffer.data() + buffer.size()};
  if (buffer.size() < kFirstRoom) {
    makeRoom(c, 0);
  }
  putTrap(c, trap, own);
  put(c, '\n');
  return std::string_view(buffer.data(), static_cast<size_t>(c.at - buffer.data()));
}
