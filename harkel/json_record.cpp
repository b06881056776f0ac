#include "harkel/json_record.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Number>
void appendNumber(std::string& out, Number number) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// appendDigits appends `number` in exactly `width` decimal digits.
void appendDigits(std::string& out, uint64_t number, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void appendHex(std::string& out, const uint8_t* bytes, size_t length) {
  size_t at = out.size();
  out.resize(at + 2 * length);
  char* to = out.data() + at;
  for (size_t i = 0; i < length; ++i) {
    to[2 * i] = kHexDigits[bytes[i] >> 4];
    to[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
}

void appendQuotedHex(std::string& out, const uint8_t* bytes, size_t length) {
  out += '"';
  appendHex(out, bytes, length);
  out += '"';
}

void appendOid(std::string& out, const AsnObjectIdentifier& oid) {
  // The text goes together in a buffer of its own and into `out` a piece at a time,
  // rather than a character at a time.
  char text[256];
  char* at = text;
  *at++ = '"';
  for (uint32_t i = 0; i < oid.idLength; ++i) {
    if (text + sizeof text - at < 12) {
      out.append(text, static_cast<size_t>(at - text));
      at = text;
    }
    if (i != 0) {
      *at++ = '.';
    }
    at = std::to_chars(at, text + sizeof text, oid.ids[i]).ptr;
  }
  *at++ = '"';
  out.append(text, static_cast<size_t>(at - text));
}

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// appendUnsignedDigits appends the `length` octets at `octets` as an unsigned number,
// most significant first, in decimal. Past 64 bits the octets are divided by 10^9 in
// turn, a 32-bit limb at a time.
void appendUnsignedDigits(std::string& out, const uint8_t* octets, size_t length) {
  while (length > 0 && octets[0] == 0) {
    ++octets;
    --length;
  }
  if (length <= 8) {
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
      value = (value << 8) | octets[i];
    }
    appendNumber(out, value);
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
  appendNumber(out, chunks.back());
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    appendDigits(out, chunks[i], 9);
  }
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

// appendTypeAndValueKey appends the binding's type and the value's key: the name of an
// SMI type, or "0x45" and the like for a tag outside them (`name` null).
void appendTypeAndValueKey(std::string& out, uint8_t tag, const char* name) {
  out += "\"type\":\"";
  if (name != nullptr) {
    out += name;
  } else {
    out += "0x";
    out += kHexDigits[tag >> 4];
    out += kHexDigits[tag & 0x0f];
  }
  out += "\",\"value\":";
}

// appendHexMember appends the member "hex" with the `length` octets at `bytes`.
void appendHexMember(std::string& out, const uint8_t* bytes, size_t length) {
  out += ",\"hex\":";
  appendQuotedHex(out, bytes, length);
}

const char* typeName(uint8_t tag) {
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
      return nullptr;
  }
}

void appendBinding(std::string& out, const RFC1157VarBind& binding) {
  const AsnAny& value = binding.value;
  const AsnOctetString& octets = value.octets;
  out += "{\"oid\":";
  appendOid(out, binding.name);
  out += ',';
  const char* name = typeName(value.asnType);
  uint64_t counter64 = 0;
  if (value.asnType == ASN_COUNTER64 && !counter64Value(octets, &counter64)) {
    name = nullptr;  // no 64-bit number: shown as its tag and octets
  }
  appendTypeAndValueKey(out, value.asnType, name);
  switch (name == nullptr ? 0 : value.asnType) {
    case ASN_INTEGER:
      appendNumber(out, value.integer);
      break;
    case ASN_INTEGER_WIDE:
      appendIntegerDigits(out, octets.stream, octets.length);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      appendNumber(out, value.counter);
      break;
    case ASN_COUNTER_WIDE:
    case ASN_GAUGE_WIDE:
    case ASN_TIMETICKS_WIDE:
      appendUnsignedDigits(out, octets.stream, octets.length);
      break;
    case ASN_COUNTER64:
      out += '"';
      appendNumber(out, counter64);
      out += '"';
      break;
    case ASN_OCTETSTRING:
      if (isValidUtf8(octets.stream, octets.length)) {
        appendJsonString(out, octets.stream, octets.length);
      } else {
        out += "null";
      }
      appendHexMember(out, octets.stream, octets.length);
      break;
    case ASN_OBJECTIDENTIFIER:
      appendOid(out, value.object);
      break;
    case ASN_IPADDRESS:
      if (value.address.length == 4) {
        out += '"';
        appendAddressJsonText(out, value.address.stream, 4);
        out += '"';
      } else {
        out += "null";
      }
      appendHexMember(out, value.address.stream, value.address.length);
      break;
    case ASN_NULL:
      out += "null";
      break;
    case SNMP_EXCEPTION_NOSUCHOBJECT:
    case SNMP_EXCEPTION_NOSUCHINSTANCE:
    case SNMP_EXCEPTION_ENDOFMIBVIEW:
      out += "null";
      // An exception carries nothing; what an agent put in one all the same is kept.
      if (octets.length != 0) {
        appendHexMember(out, octets.stream, octets.length);
      }
      break;
    default:  // Opaque, and any tag outside the SMI's types
      out += "null";
      appendHexMember(out, octets.stream, octets.length);
      break;
  }
  out += '}';
}

const char* pduName(uint8_t pduType) {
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
  out += '"';
  size_t run = 0;  // where the bytes not yet appended begin
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = bytes[i];
    bool c1 = byte == 0xc2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9f;
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != 0x7f && !c1) {
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes + run), i - run);
    uint32_t code = byte;
    if (c1) {
      code = bytes[++i];  // U+0080 to U+009F, two octets in UTF-8
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[code >> 4];
        out += kHexDigits[code & 0x0f];
        break;
    }
    run = i + 1;
  }
  out.append(reinterpret_cast<const char*>(bytes + run), length - run);
  out += '"';
}

void appendRfc3339Time(std::string& out, int64_t microseconds) {
  // The traps of one batch share their time (the receiver reads the clock once a
  // batch): the last time's text is kept for the next record.
  thread_local int64_t lastTime = INT64_MIN;
  thread_local std::string lastText;
  if (microseconds == lastTime) {
    out += lastText;
    return;
  }
  size_t start = out.size();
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
  appendDigits(out, static_cast<uint64_t>(year), 4);
  out += '-';
  appendDigits(out, static_cast<uint64_t>(month), 2);
  out += '-';
  appendDigits(out, static_cast<uint64_t>(day), 2);
  out += 'T';
  appendDigits(out, static_cast<uint64_t>(seconds / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(seconds / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(seconds % 60), 2);
  out += '.';
  appendDigits(out, static_cast<uint64_t>(within % 1000000), 6);
  out += 'Z';
  lastTime = microseconds;
  lastText.assign(out, start, std::string::npos);
}

void appendAddressJsonText(std::string& out, const uint8_t* address, uint32_t length) {
  if (length == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i != 0) {
        out += '.';
      }
      appendNumber(out, address[i]);
    }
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
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (i != 0 && i != bestStart + bestLength) {
      out += ':';
    }
    char digits[8];
    auto result = std::to_chars(digits, digits + sizeof digits, groups[i], 16);
    out.append(digits, static_cast<size_t>(result.ptr - digits));
  }
}

void appendIntegerDigits(std::string& out, const uint8_t* octets, size_t length) {
  if (length == 0 || octets == nullptr) {
    out += '0';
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
    appendNumber(out, static_cast<int64_t>(bits));
    return;
  }
  if (!negative) {
    appendUnsignedDigits(out, octets, length);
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
  out += '-';
  appendUnsignedDigits(out, magnitude.data(), magnitude.size());
}

void appendTrapJson(std::string& out, const ReceivedTrap& trap, bool own) {
  out += "{\"received\":\"";
  appendRfc3339Time(out, trap.receivedMicroseconds);
  out += "\",";
  appendKey(out, "source");
  if (trap.sourceAddressLength == 4 || trap.sourceAddressLength == 16) {
    out += '"';
    appendAddressJsonText(out, trap.sourceAddress, trap.sourceAddressLength);
    out += "\",";
    appendKey(out, "source_port");
    appendNumber(out, trap.sourcePort);
  } else {
    out += "null,";
    appendKey(out, "source_port");
    out += "null";
  }
  out += ",\"version\":";
  out += trap.version == 0 ? "\"1\"" : "\"2c\"";
  out += ",\"pdu\":\"";
  out += pduName(trap.pduType);
  out += "\",";
  appendKey(out, "enterprise");
  appendOid(out, trap.enterprise);
  out += ',';
  appendKey(out, "agent_address");
  if (trap.agentAddress.length == 4) {
    out += '"';
    appendAddressJsonText(out, trap.agentAddress.stream, 4);
    out += '"';
  } else {
    out += "null,";
    appendKey(out, "agent_address_hex");
    appendQuotedHex(out, trap.agentAddress.stream, trap.agentAddress.length);
  }
  out += ',';
  appendKey(out, "generic");
  appendNumber(out, trap.genericTrap);
  out += ',';
  appendKey(out, "specific");
  appendNumber(out, trap.specificTrap);
  out += ',';
  appendKey(out, "timestamp");
  appendNumber(out, trap.timeStamp);
  out += ',';
  appendKey(out, "trap_oid");
  if (trap.trapOid.idLength != 0) {
    appendOid(out, trap.trapOid);
  } else {
    out += "null";
  }
  out += own ? ",\"product\":true," : ",\"product\":false,";
  appendKey(out, "bindings");
  out += '[';
  for (uint32_t i = 0; i < trap.bindings.len; ++i) {
    if (i != 0) {
      out += ',';
    }
    appendBinding(out, trap.bindings.list[i]);
  }
  out += "]}";
}
