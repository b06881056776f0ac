/*
 * Converts BER integers and object identifiers to numbers and back, and frames elements with
 * definite lengths. The parsers work on contents whose tag and length are already stripped, and
 * when one returns false its outputs are left unwritten. Identifier contents must pass
 * berCountOidArcs before berParseOid, because the walk that decodes them checks nothing itself.
 * The writers append to the caller's vector, and nested elements have to be closed innermost
 * first.
 */
#include "platform/snmp/ber.h"

#include <cstring>

namespace {

// A length of 300 needs two octets, so it goes out as 0x82 0x01 0x2C; 47 is the single octet 0x2F.
void appendLength(std::vector<uint8_t>* out, size_t length) {
  size_t count = berLengthOctets(length);
  if (count == 0) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  out->push_back(static_cast<uint8_t>(0x80 | count));
  for (size_t i = count; i > 0; --i) {
    out->push_back(static_cast<uint8_t>(length >> (8 * (i - 1))));
  }
}

}  // namespace

bool berParseInt32(const BerReader& contents, int32_t* value, bool* minimal) {
  size_t significant = berSignificantOctets(contents);
  if (significant == 0 || significant > 4) {
    return false;
  }
  // Octets are big-endian, so the ones that count are at the end: for FF FF FF FF FF only the last
  // is read, giving -1.
  const uint8_t* p = contents.data + (contents.len - significant);
  // Sign-extend from the first octet, then shift in the rest as unsigned.
  uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0u;
  for (size_t i = 0; i < significant; ++i) {
    v = (v << 8) | p[i];
  }
  *value = static_cast<int32_t>(v);
  *minimal = significant == contents.len;
  return true;
}

size_t berSignificantOctets(const BerReader& contents) {
  const uint8_t* p = contents.data;
  size_t skip = 0;
  // The last octet is never skipped, so 00 00 still leaves one. 00 80 keeps both: without its
  // zero, 128 would read as -128.
  while (skip + 1 < contents.len && ((p[skip] == 0x00 && (p[skip + 1] & 0x80) == 0) ||
                                     (p[skip] == 0xFF && (p[skip + 1] & 0x80) != 0))) {
    ++skip;
  }
  return contents.len - skip;
}

bool berParseUint32(const BerReader& contents, uint32_t* value, bool* minimal) {
  if (contents.len == 0) {
    return false;
  }
  const uint8_t* p = contents.data;
  size_t skip = 0;
  // Zeros go whatever follows them, unlike in the signed case, so 00 FF FF FF FF fits as
  // 4294967295.
  while (skip + 1 < contents.len && p[skip] == 0x00) {
    ++skip;
  }
  if (contents.len - skip > 4) {
    return false;
  }
  uint32_t v = 0;
  for (size_t i = skip; i < contents.len; ++i) {
    v = (v << 8) | p[i];
  }
  *value = v;
  // The writer's form: no leading zero but the one that keeps the top bit clear.
  *minimal = skip == 0 ? (p[0] & 0x80) == 0 : skip == 1 && (p[1] & 0x80) != 0;
  return true;
}

bool berCountOidArcs(const BerReader& contents, uint32_t* arcs) {
  if (contents.len == 0) {
    return false;
  }
  uint32_t count = 0;
  bool start = true;
  uint64_t sub = 0;
  for (size_t i = 0; i < contents.len; ++i) {
    uint8_t b = contents.data[i];
    if (start && b == 0x80) {
      return false;  // a sub-identifier may not start with a padding octet
    }
    // Before the shift `sub` is at most 32 bits, so 64 bits hold the result and the test below
    // sees any excess before it could wrap.
    sub = (sub << 7) | (b & 0x7F);
    if (sub > 0xFFFFFFFFu) {
      return false;
    }
    start = (b & 0x80) == 0;
    if (start) {
      ++count;
      sub = 0;
    }
  }
  if (!start) {
    return false;  // the last sub-identifier is cut short
  }
  *arcs = count + 1;
  return true;
}

namespace {

// forEachArc hands `arc` the arcs of OBJECT IDENTIFIER contents that berCountOidArcs
// accepted, in order, the first sub-identifier v split into X.Y with X = min(v / 40, 2);
// it stops at the first that `arc` refuses and says whether none was.
template <typename Arc>
bool forEachArc(const BerReader& contents, Arc arc) {
  bool first = true;
  uint32_t sub = 0;
  for (size_t i = 0; i < contents.len; ++i) {
    uint8_t b = contents.data[i];
    sub = (sub << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) {
      continue;
    }
    if (first) {
      // 0x2B is 43 and gives 1.3; 0x88 0x37 is 1079 and gives 2.999, since only X = 2 allows Y
      // past 39.
      uint32_t x = sub < 80 ? sub / 40 : 2;
      if (!arc(x) || !arc(sub - 40 * x)) {
        return false;
      }
      first = false;
    } else if (!arc(sub)) {
      return false;
    }
    sub = 0;
  }
  return true;
}

}  // namespace

void berParseOid(const BerReader& contents, uint32_t* ids) {
  uint32_t n = 0;
  forEachArc(contents, [ids, &n](uint32_t arc) {
    ids[n++] = arc;
    return true;
  });
}

bool berOidIs(const BerReader& contents, const uint32_t* ids, uint32_t count) {
  uint32_t arcs = 0;
  // Equal counts also keep `n` inside `ids` in the comparison below, which has no bound of its
  // own.
  if (!berCountOidArcs(contents, &arcs) || arcs != count) {
    return false;
  }
  uint32_t n = 0;
  return forEachArc(contents, [ids, &n](uint32_t arc) { return ids[n++] == arc; });
}

size_t berBeginConstructed(BerWriter* w, uint8_t tag) {
  w->out->push_back(tag);
  w->out->push_back(0);
  return w->out->size();
}

// `mark` is an offset, so it survives reallocation of the vector, and the placeholder sits just
// before it.
void berEndConstructed(BerWriter* w, size_t mark) {
  std::vector<uint8_t>& out = *w->out;
  size_t length = out.size() - mark;
  size_t extra = berLengthOctets(length);
  if (extra == 0) {
    out[mark - 1] = static_cast<uint8_t>(length);
    return;
  }
  // One octet was reserved, so a long form moves the contents up: 200 bytes get 0x81 0xC8. Marks
  // of enclosing elements lie earlier and stay right; a mark further in would go stale.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(mark), extra, 0);
  out[mark - 1] = static_cast<uint8_t>(0x80 | extra);
  for (size_t i = 0; i < extra; ++i) {
    out[mark + i] = static_cast<uint8_t>(length >> (8 * (extra - 1 - i)));
  }
}

void berWriteHeader(BerWriter* w, uint8_t tag, size_t length) {
  w->out->push_back(tag);
  appendLength(w->out, length);
}

void berWriteInt32(BerWriter* w, uint8_t tag, int32_t value) {
  uint8_t bytes[4];
  uint32_t v = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  }
  size_t start = 0;
  // Drop leading octets that only repeat the sign of the next one.
  while (start < 3 && ((bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) ||
                       (bytes[start] == 0xFF && (bytes[start + 1] & 0x80) != 0))) {
    ++start;
  }
  berWriteBytes(w, tag, bytes + start, 4 - start);
}

void berWriteUint64(BerWriter* w, uint8_t tag, uint64_t value) {
  // The ninth octet is a zero in front, kept only when the next has its top bit set: 128 is
  // written as 00 80.
  uint8_t bytes[9];
  bytes[0] = 0;
  for (size_t i = 0; i < 8; ++i) {
    bytes[1 + i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
  }
  size_t start = 0;
  while (start < 8 && bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) {
    ++start;
  }
  berWriteBytes(w, tag, bytes + start, 9 - start);
}

void berWriteBytes(BerWriter* w, uint8_t tag, const uint8_t* data, size_t size) {
  berWriteHeader(w, tag, size);
  if (size != 0) {
    w->out->insert(w->out->end(), data, data + size);
  }
}

bool berOidEncodable(const uint32_t* ids, uint32_t count) {
  if (count < 2 || ids == nullptr || ids[0] > 2) {
    return false;
  }
  if (ids[0] < 2) {
    // 1.40 would be written as 80, which reads back as 2.0.
    return ids[1] < 40;
  }
  return ids[1] <= 0xFFFFFFFFu - 80;
}

void berWriteOid(BerWriter* w, const uint32_t* ids, uint32_t count) {
  // The length is unknown until the arcs are written, so this primitive element borrows the
  // constructed element's placeholder.
  size_t mark = berBeginConstructed(w, 0x06);
  for (uint32_t i = 1; i < count; ++i) {
    uint32_t sub = i == 1 ? 40 * ids[0] + ids[1] : ids[i];
    uint8_t bytes[5];
    size_t n = 0;
    // Groups of seven bits come out lowest first, at most five for 32 bits, and are written in
    // reverse: 300 becomes 0x82 0x2C. An arc of zero still yields one octet.
    do {
      bytes[n++] = static_cast<uint8_t>(sub & 0x7F);
      sub >>= 7;
    } while (sub != 0 && n < sizeof bytes);
    for (size_t k = n; k > 0; --k) {
      w->out->push_back(static_cast<uint8_t>(bytes[k - 1] | (k > 1 ? 0x80 : 0)));
    }
  }
  berEndConstructed(w, mark);
}
