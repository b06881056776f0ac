// harkel's record of one trap for --json: one JSON object (RFC 8259, UTF-8) holding
// everything the trap brought but its community, each value with its type. The record's
// form is laid down in harkel/trap-record.schema.json and shown in the README.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/snmp_manager.h"

// appendTrapJson appends the record of `trap` to `out`, with no line end; `own` tells
// whether the trap is the product's. It appends in place, so a buffer kept from one trap
// to the next is not allocated again once it has grown to a record's size.
void appendTrapJson(std::string& out, const ReceivedTrap& trap, bool own);

// trapJsonLine composes the record of `trap` and its line end at the start of `buffer`
// and returns them. The buffer keeps its size, as room for the next record, so that it
// is neither allocated nor cleared again once it has grown to a record's size.
std::string_view trapJsonLine(std::string& buffer, const ReceivedTrap& trap, bool own);

// The pieces of the record, for their tests.

// appendJsonString appends the `length` bytes at `bytes`, which must be valid UTF-8, as
// a JSON string: quoted, with the quote, the backslash and every control character
// (C0, DEL and C1) escaped.
void appendJsonString(std::string& out, const uint8_t* bytes, size_t length);

// isValidUtf8 says whether the `length` bytes at `bytes` are UTF-8 as RFC 3629 has it:
// no overlong form, no surrogate, nothing past U+10FFFF.
bool isValidUtf8(const uint8_t* bytes, size_t length);

// appendRfc3339Time appends `microseconds` since 1970 as an RFC 3339 time in UTC with
// six decimals, "2026-12-25T11:44:37.123456Z", unquoted.
void appendRfc3339Time(std::string& out, int64_t microseconds);

// appendAddressJsonText appends the address of `length` octets at `address`, unquoted:
// dotted for 4, RFC 5952 text for 16 ("::1", "2001:db8::2:1").
void appendAddressJsonText(std::string& out, const uint8_t* address, uint32_t length);

// appendIntegerDigits appends the exact decimal value of the `length` content octets of
// an INTEGER, two's complement, most significant first (at least one), whatever their
// number.
void appendIntegerDigits(std::string& out, const uint8_t* octets, size_t length);
