// Dotted numeric texts of object identifiers.
#include <charconv>
#include <cstring>

#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp_manager.h"

bool SnmpMgrOidToStr(const AsnObjectIdentifier* oid, char** text) {
  if (text == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  *text = nullptr;
  if (oid == nullptr || (oid->idLength != 0 && oid->ids == nullptr)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  // Each sub-identifier takes at most ten digits and a separator; the last one's
  // separator place holds the NUL.
  // With 64-bit sizes the product cannot overflow.
  constexpr size_t kMostPerId = 11;
  static_assert(sizeof(size_t) >= 8, "the capacity is computed in size_t");
  size_t capacity = static_cast<size_t>(oid->idLength) * kMostPerId + 1;
  auto* out = static_cast<char*>(sharedAlloc(capacity));
  if (out == nullptr) {
    return false;  // kErrorNoMemory
  }
  char* at = out;
  char* end = out + capacity;
  for (uint32_t i = 0; i < oid->idLength; ++i) {
    if (i != 0) {
      *at++ = '.';
    }
    at = std::to_chars(at, end, oid->ids[i]).ptr;
  }
  *at = '\0';  // the zero-filled buffer has room: at most capacity - 1 characters used
  *text = out;
  return true;
}
