// SNMP records as the programs hold them, with the helpers that copy, compare,
// release and show them. Every buffer a record points to comes from the shared
// allocator; the helpers take records by reference and own only what they point to.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_allocator.h"
#include "platform/snmp_records.h"

// The product's enterprise, 1.3.6.1.4.1.121: every identifier of its MIB starts so.
inline constexpr uint32_t kProductPrefixLength = 7;
inline constexpr uint32_t kProductPrefixIds[kProductPrefixLength] = {1, 3, 6, 1, 4, 1, 121};

// oidCopy allocates `destination.ids` and copies `source` into it. On an allocation
// failure it returns false with last-error code 1, `destination.ids` null and
// `destination.idLength` untouched. Whatever `destination.ids` held before is not
// released: pass an empty destination.
bool oidCopy(AsnObjectIdentifier& destination, const AsnObjectIdentifier& source);

// oidPrefixCompare compares the first `n` sub-identifiers of `a` and `b`: 0 when they
// agree over the first min(n, a.idLength, b.idLength) and either both have at least
// `n` or both have as many. Otherwise the wrapped difference of the first unequal pair,
// or of the lengths.
int32_t oidPrefixCompare(const AsnObjectIdentifier& a, const AsnObjectIdentifier& b, uint32_t n);

// oidRelease releases `oid.ids` and leaves the identifier empty.
void oidRelease(AsnObjectIdentifier& oid);

// varBindRelease releases the binding's name and its value's buffers (the bytes of an
// OCTET STRING, IpAddress or Opaque, and of a value held by its tag and bytes, only
// when `dynamic` is 1) and leaves an empty name and the tag ASN_NULL.
void varBindRelease(RFC1157VarBind& binding);

// varBindListRelease releases every binding and the array, and leaves the list empty.
void varBindListRelease(RFC1157VarBindList& list);

// appendNumber appends `value` in decimal, or in lower-case hexadecimal without leading
// zeros with `base` 16: what printf's %d, %u, %ld, %lu and %x give. Renderings go into
// the caller's text without a buffer of their own, so that a report costs no allocation
// once its text has grown to size.
template <typename Number>
void appendNumber(std::string& out, Number value, int base = 10) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
}

// appendAddressText appends the dotted form "a.b.c.d" of the first four octets of
// `address`; an octet the address lacks (a shorter address, or none) is shown as '?'.
// Nothing past `address.length` is read.
void appendAddressText(std::string& out, const AsnOctetString& address);

// appendValueText appends the rendering of `value` that printValue writes, line end
// included. Beside the SMI's types: an IpAddress shows its first four octets, '?' for
// each it lacks ("IpAddress - 10.0.?.? "); an INTEGER too wide for 32 bits shows its
// exact value ("INTEGER - 4294967295"), in decimal up to 64 bits, past that "0x" and
// its octets in hexadecimal; so does a Counter, Gauge or TimeTicks too wide for 32 bits,
// read unsigned ("Counter - 4294967296"); an empty OBJECT IDENTIFIER shows nothing after
// "OBJECT IDENTIFIER - "; a tag outside the table shows "Invalid Type".
void appendValueText(std::string& out, const AsnAny& value);

// printValue writes the rendering of `value` to standard output in one write.
void printValue(const AsnAny& value);

// oidTextTail returns the short form under which a variable is shown: the suffix of
// `text` that starts at the last '.' at or before the fourth character from the end
// (".7.0" for "1.3.6.1.4.1.121.2.7.0"). A text shorter than four characters, or with no
// '.' there, is returned whole.
const char* oidTextTail(const char* text);

// oidTextTailStart is where oidTextTail's short form of the `length` characters at
// `text` starts, counted from `text`.
size_t oidTextTailStart(const char* text, size_t length);
