#include "agent/common/snmp.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "agent/common/output.h"
#include "platform/last_error.h"
#include "what/snmp.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

bool oidCopy(AsnObjectIdentifier& destination, const AsnObjectIdentifier& source) {
  destination.ids = static_cast<uint32_t*>(sharedAlloc(size_t{source.idLength} * sizeof(uint32_t)));
  if (destination.ids == nullptr) {
    // 1 on every system, on purpose, not kErrorNoMemory: the code a failed copy has
    // always left, which the callers' messages show.
    setLastErrorCode(1);
    return false;
  }
  destination.idLength = source.idLength;
  if (source.idLength > 0) {
    std::memcpy(destination.ids, source.ids, size_t{source.idLength} * sizeof(uint32_t));
  }
  return true;
}

int32_t oidPrefixCompare(const AsnObjectIdentifier& a, const AsnObjectIdentifier& b, uint32_t n) {
  uint32_t limit = a.idLength < b.idLength ? a.idLength : b.idLength;
  if (n < limit) {
    limit = n;
  }
  for (uint32_t i = 0; i < limit; ++i) {
    auto difference = static_cast<int32_t>(a.ids[i] - b.ids[i]);
    if (difference != 0) {
      return difference;
    }
  }
  if (limit < n) {
    return static_cast<int32_t>(a.idLength - b.idLength);
  }
  return 0;
}

void oidRelease(AsnObjectIdentifier& oid) {
  sharedFree(oid.ids);
  oid.ids = nullptr;
  oid.idLength = 0;
}

void varBindRelease(RFC1157VarBind& binding) {
  oidRelease(binding.name);
  switch (binding.value.asnType) {
    case ASN_INTEGER:
    case ASN_NULL:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      break;  // the value is all in the record
    case ASN_OBJECTIDENTIFIER:
      oidRelease(binding.value.object);
      break;
    default:
      // OCTET STRING, IpAddress, Opaque, and every value held by its tag and bytes (an
      // INTEGER too wide for 32 bits, a tag outside the table) share one layout; only the
      // bytes go, length and flag stay as they were.
      if (binding.value.octets.dynamic == 1) {
        sharedFree(binding.value.octets.stream);
      }
      break;
  }
  binding.value.asnType = ASN_NULL;
}

void varBindListRelease(RFC1157VarBindList& list) {
  for (uint32_t i = 0; i < list.len && list.list != nullptr; ++i) {
    varBindRelease(list.list[i]);
  }
  sharedFree(list.list);
  list.list = nullptr;
  list.len = 0;
}

namespace {

// The bytes of an octet-string value that really exist: none when `stream` is null.
uint32_t presentLength(const AsnOctetString& octets) {
  return octets.stream == nullptr ? 0 : octets.length;
}

// appendHexOctets appends "0x" and the `count` octets at `p` in hexadecimal: the form of
// a wide number past 64 bits.
void appendHexOctets(std::string& out, const uint8_t* p, uint32_t count) {
  char digits[4];
  out += "0x";
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(p[i]));
    out += digits;
  }
}

// appendWideInteger appends the value of INTEGER content octets too wide for 32 bits:
// in decimal while it lies within 64 bits, signed or unsigned (as wide as any SNMP
// number goes); past that "0x" and its significant octets in hexadecimal, two's
// complement.
void appendWideInteger(std::string& out, const AsnOctetString& octets) {
  uint32_t length = presentLength(octets);
  const uint8_t* p = octets.stream;
  uint32_t skip = 0;
  // Octets that only repeat the sign of the next carry nothing.
  while (skip + 1 < length && ((p[skip] == 0x00 && (p[skip + 1] & 0x80) == 0) ||
                               (p[skip] == 0xFF && (p[skip + 1] & 0x80) != 0))) {
    ++skip;
  }
  uint32_t significant = length - skip;
  char number[32];
  if (significant == 0) {
    return;
  }
  // Within 64 bits, or 64 bits and the zero octet that makes them positive: the
  // leading zero shifts out of the 64-bit word.
  if (significant <= 8 || (significant == 9 && p[skip] == 0x00)) {
    bool negative = (p[skip] & 0x80) != 0;
    uint64_t bits = negative ? ~uint64_t{0} : 0;
    for (uint32_t i = skip; i < length; ++i) {
      bits = (bits << 8) | p[i];
    }
    if (negative) {
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(bits));
    } else {
      std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(bits));
    }
    out += number;
    return;
  }
  appendHexOctets(out, p + skip, significant);
}

// appendWideUnsigned appends the value of Counter, Gauge or TimeTicks content octets too
// wide for 32 bits, read as an unsigned number: in decimal while it lies within 64
// bits, past that "0x" and its octets in hexadecimal without the leading zeros.
void appendWideUnsigned(std::string& out, const AsnOctetString& octets) {
  uint32_t length = presentLength(octets);
  const uint8_t* p = octets.stream;
  uint32_t skip = 0;
  while (skip + 1 < length && p[skip] == 0x00) {
    ++skip;
  }
  if (length - skip > 8) {
    appendHexOctets(out, p + skip, length - skip);
    return;
  }
  uint64_t bits = 0;
  for (uint32_t i = skip; i < length; ++i) {
    bits = (bits << 8) | p[i];
  }
  out += std::to_string(bits);
}

}  // namespace

void appendAddressText(std::string& out, const AsnOctetString& address) {
  uint32_t length = presentLength(address);
  for (uint32_t i = 0; i < 4; ++i) {
    if (i > 0) {
      out += '.';
    }
    if (i < length) {
      appendNumber(out, static_cast<unsigned>(address.stream[i]));
    } else {
      out += '?';
    }
  }
}

void appendValueText(std::string& out, const AsnAny& value) {
  switch (value.asnType) {
    case ASN_INTEGER:
      out += "INTEGER - ";
      appendNumber(out, static_cast<long>(value.integer));
      out += '\n';
      break;
    case ASN_INTEGER_WIDE:
      out += "INTEGER - ";
      appendWideInteger(out, value.octets);
      out += '\n';
      break;
    case ASN_OCTETSTRING: {
      out += "OCTET STRING - ";
      uint32_t length = presentLength(value.octets);
      for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = value.octets.stream[i];
        if (byte >= 0x20 && byte <= 0x7E) {
          out += static_cast<char>(byte);
        } else {
          out += "<0x";
          appendNumber(out, static_cast<unsigned>(byte), 16);
          out += '>';
        }
      }
      out += '\n';
      break;
    }
    case ASN_NULL:
      out += "NULL - NULL\n";
      break;
    case ASN_OBJECTIDENTIFIER: {
      out += "OBJECT IDENTIFIER - ";
      uint32_t length = value.object.ids == nullptr ? 0 : value.object.idLength;
      for (uint32_t i = 0; i < length; ++i) {
        // Sub-identifiers are unsigned 32-bit numbers and are shown as such.
        out += '.';
        appendNumber(out, value.object.ids[i]);
      }
      out += '\n';
      break;
    }
    case ASN_IPADDRESS:
      // The first four octets; any that the value lacks are shown as '?', those past
      // the fourth are not shown.
      out += "IpAddress - ";
      appendAddressText(out, value.address);
      out += " \n";
      break;
    case ASN_COUNTER:
      out += "Counter - ";
      appendNumber(out, static_cast<unsigned long>(value.counter));
      out += '\n';
      break;
    case ASN_GAUGE:
      // "Guage" is the rendering's own spelling, which operators and their scripts
      // match: keep it.
      out += "Guage - ";
      appendNumber(out, static_cast<unsigned long>(value.gauge));
      out += '\n';
      break;
    case ASN_TIMETICKS:
      out += "TimeTicks - ";
      appendNumber(out, static_cast<unsigned long>(value.ticks));
      out += '\n';
      break;
    case ASN_COUNTER_WIDE:
    case ASN_GAUGE_WIDE:
    case ASN_TIMETICKS_WIDE:
      out += value.asnType == ASN_COUNTER_WIDE ? "Counter - "
             : value.asnType == ASN_GAUGE_WIDE ? "Guage - "
                                               : "TimeTicks - ";
      appendWideUnsigned(out, value.octets);
      out += '\n';
      break;
    case ASN_OPAQUE: {
      out += "Opaque - ";
      uint32_t length = presentLength(value.opaque);
      for (uint32_t i = 0; i < length; ++i) {
        out += "0x";
        appendNumber(out, static_cast<unsigned>(value.opaque.stream[i]), 16);
        out += ' ';
      }
      out += '\n';
      break;
    }
    default:
      out += "Invalid Type\n";
      break;
  }
}

void printValue(const AsnAny& value) {
  std::string text;
  appendValueText(text, value);
  printText(text);
}

const char* oidTextTail(const char* text) {
  return text + oidTextTailStart(text, std::strlen(text));
}

size_t oidTextTailStart(const char* text, size_t length) {
  if (length < 4) {
    return 0;
  }
  for (size_t position = length - 4;; --position) {
    if (text[position] == '.') {
      return position;
    }
    if (position == 0) {
      return 0;
    }
  }
}
