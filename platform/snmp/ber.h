// The BER pieces that SNMP messages are made of (X.690, definite lengths only): a
// bounded reader over untrusted bytes and an appending writer. The reader never
// touches a byte outside its span; every element it hands out is a child reader
// bounded to that element's contents, so a parser of the child cannot run past its
// parent. Only the forms SNMP uses are supported: single-octet tags (tag numbers
// up to 30), lengths of at most four octets, primitive integers and identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A span of bytes still to be read. Copying it is cheap and makes a look-ahead.
struct BerReader {
  const uint8_t* data;
  size_t len;
};

// berReaderInit returns a reader over the `size` bytes at `data`.
inline BerReader berReaderInit(const uint8_t* data, size_t size) {
  return BerReader{data, size};
}

// berReadElement reads one tag-length-value element from `in`: the tag into `*tag`,
// the contents into `*contents` (a reader bounded to them), and advances `in` past
// the element. `*minimal` (when not null) is set to whether the length was written
// in its shortest form. Returns false, with `in` unchanged, when the element is
// truncated or uses a form outside what SNMP needs: a high tag number (0x1F), the
// indefinite length (0x80), a length of more than four octets (or 0xFF), or a
// length beyond the bytes left.
bool berReadElement(BerReader* in, uint8_t* tag, BerReader* contents, bool* minimal);

// berReadTagged reads one element like berReadElement and requires its tag to be
// `tag`; returns false, with `in` unchanged, otherwise.
bool berReadTagged(BerReader* in, uint8_t tag, BerReader* contents, bool* minimal);

// The reader is the innermost loop of every decoding and scan: defined here, so that
// each caller gets it inlined.

// berLengthOctets gives the number of octets `value` needs after the first length
// octet of a definite length (0 for the short form).
inline size_t berLengthOctets(size_t value) {
  if (value < 0x80) {
    return 0;
  }
  size_t count = 0;
  for (size_t rest = value; rest != 0 && count < sizeof(size_t); rest >>= 8) {
    ++count;
  }
  return count;
}

inline bool berReadElement(BerReader* in, uint8_t* tag, BerReader* contents, bool* minimal) {
  if (in->len < 2) {
    return false;
  }
  const uint8_t* p = in->data;
  uint8_t t = p[0];
  if ((t & 0x1F) == 0x1F) {
    return false;  // high tag number form: SNMP never needs it
  }
  size_t header = 2;
  size_t length = p[1];
  bool shortest = true;
  if (length & 0x80) {
    size_t count = length & 0x7F;
    if (count == 0 || count > 4) {
      return false;  // indefinite form, or more than four length octets
    }
    if (in->len - 2 < count) {
      return false;
    }
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      length = (length << 8) | p[2 + i];
    }
    header = 2 + count;
    // Agents are known to pad lengths (0x82 0x00 0x2f); such a length is accepted but
    // is not what the writer would produce.
    shortest = berLengthOctets(length) == count;
  }
  if (length > in->len - header) {
    return false;
  }
  *tag = t;
  contents->data = p + header;
  contents->len = length;
  if (minimal != nullptr) {
    *minimal = shortest;
  }
  in->data += header + length;
  in->len -= header + length;
  return true;
}

inline bool berReadTagged(BerReader* in, uint8_t tag, BerReader* contents, bool* minimal) {
  BerReader copy = *in;
  uint8_t actual = 0;
  BerReader inner{};
  bool shortest = true;
  if (!berReadElement(&copy, &actual, &inner, &shortest) || actual != tag) {
    return false;
  }
  *in = copy;
  *contents = inner;
  if (minimal != nullptr) {
    *minimal = shortest;
  }
  return true;
}

// berParseInt32 decodes the contents of a signed INTEGER, two's complement: at most
// four octets once the leading octets that only repeat the sign are left out (an agent
// may send -1 in five). `*minimal` is set to whether no leading octet was redundant.
// Returns false when the contents are empty or the value does not fit 32 bits.
bool berParseInt32(const BerReader& contents, int32_t* value, bool* minimal);

// berSignificantOctets gives the number of octets of INTEGER contents that carry its
// value: the contents less their leading octets that only repeat the sign of the next
// (0x00 before an octet below 0x80, 0xFF before one from 0x80 up). At least 1 for
// non-empty contents; 0 for empty ones.
size_t berSignificantOctets(const BerReader& contents);

// berParseUint32 decodes the contents of an unsigned application type (Counter,
// Gauge, TimeTicks) as the unsigned number its octets spell: at most four octets once
// leading zero octets are left out. A first octet with the top bit set (a negative
// number in BER) is taken as the unsigned value it spells, as agents mean it, but is
// not minimal; nor are redundant leading zeros. Returns false when the contents are
// empty or the number does not fit 32 bits.
bool berParseUint32(const BerReader& contents, uint32_t* value, bool* minimal);

// berCountOidArcs checks the contents of an OBJECT IDENTIFIER and stores in `*arcs`
// the number of arcs it spells (its first sub-identifier stands for two). Returns
// false when the contents are empty, a sub-identifier starts with the padding octet
// 0x80, does not fit 32 bits, or its last octet still has the continuation bit.
bool berCountOidArcs(const BerReader& contents, uint32_t* arcs);

// berParseOid writes the arcs of OBJECT IDENTIFIER contents that berCountOidArcs
// accepted into `ids`, which has room for the count it gave. The first
// sub-identifier v splits into X.Y with X = min(v / 40, 2) and Y = v - 40 * X.
void berParseOid(const BerReader& contents, uint32_t* ids);

// berOidIs says whether OBJECT IDENTIFIER contents that berCountOidArcs accepted spell
// exactly the `count` arcs at `ids`.
bool berOidIs(const BerReader& contents, const uint32_t* ids, uint32_t count);

// BerWriter appends BER to a byte vector. Constructed elements are opened with
// berBeginConstructed and closed with berEndConstructed, which writes the length in
// its shortest definite form once the contents are known.
struct BerWriter {
  std::vector<uint8_t>* out;
};

// berBeginConstructed appends `tag` and a placeholder length; returns the mark that
// berEndConstructed needs.
size_t berBeginConstructed(BerWriter* w, uint8_t tag);

// berEndConstructed fixes the length of the element opened at `mark` to cover
// everything appended since.
void berEndConstructed(BerWriter* w, size_t mark);

// berWriteHeader appends `tag` and `length` in its shortest definite form.
void berWriteHeader(BerWriter* w, uint8_t tag, size_t length);

// berWriteInt32 appends an element of `tag` holding `value` as a minimal two's
// complement integer.
void berWriteInt32(BerWriter* w, uint8_t tag, int32_t value);

// berWriteUint64 appends an element of `tag` holding `value` as a minimal
// non-negative integer (a leading zero octet when the top bit would be set).
void berWriteUint64(BerWriter* w, uint8_t tag, uint64_t value);

// berWriteBytes appends an element of `tag` holding the `size` bytes at `data`.
void berWriteBytes(BerWriter* w, uint8_t tag, const uint8_t* data, size_t size);

// berWriteOid appends an OBJECT IDENTIFIER element for the `count` arcs at `ids`.
// The caller has checked that count >= 2, ids[0] <= 2, ids[1] < 40 when ids[0] < 2,
// and that 40 * ids[0] + ids[1] fits 32 bits (berOidEncodable).
void berWriteOid(BerWriter* w, const uint32_t* ids, uint32_t count);

// berOidEncodable tells whether the `count` arcs at `ids` can be written as an
// OBJECT IDENTIFIER that decodes back to the same arcs.
bool berOidEncodable(const uint32_t* ids, uint32_t count);
