"""BER as SNMPv1 uses it (RFC 1155, RFC 1157), for the tests' own datagrams: single
elements and the values of the SMI's types, whole messages (requests, responses,
SNMPv1 traps), and a decoder that checks every length against what remains. The fake
agent, the simulator's trap listener, the e2e support and the corpus capture tool all
build and read their datagrams here. Standard library only.

Names are tuples of sub-identifiers or dotted text ("1.3.6.1.4.1.121", a leading dot
allowed); every encoder takes either.
"""

import collections
import socket

INTEGER, OCTET_STRING, NULL, OBJECT_IDENTIFIER, SEQUENCE = 0x02, 0x04, 0x05, 0x06, 0x30
IP_ADDRESS, COUNTER, GAUGE, TIME_TICKS, OPAQUE = 0x40, 0x41, 0x42, 0x43, 0x44
GET_REQUEST, GET_NEXT, RESPONSE, SET, TRAP = 0xA0, 0xA1, 0xA2, 0xA3, 0xA4
NO_ERROR, TOO_BIG, NO_SUCH_NAME, BAD_VALUE, READ_ONLY, GEN_ERR = 0, 1, 2, 3, 4, 5


# -- names ---------------------------------------------------------------------------

def oid(dotted_name):
    """The tuple of sub-identifiers of a dotted name."""
    return tuple(int(arc) for arc in dotted_name.strip(".").split("."))


def dotted(name):
    """The dotted text of a tuple of sub-identifiers, without a leading dot."""
    return ".".join(str(arc) for arc in name)


# -- encoding ------------------------------------------------------------------------

def encode_length(n):
    """The definite length octets for `n` content octets (short form below 128)."""
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def encode(tag, contents):
    """One element: `tag`, the definite length, `contents`."""
    contents = bytes(contents)
    return bytes([tag]) + encode_length(len(contents)) + contents


def encode_integer(value, tag=INTEGER):
    """An INTEGER in the fewest octets of two's complement; with an application tag
    (Counter, Gauge, TimeTicks) an unsigned value gets its leading zero octet the same
    way."""
    size = 1
    while not -(1 << (8 * size - 1)) <= value < (1 << (8 * size - 1)):
        size += 1
    return encode(tag, value.to_bytes(size, "big", signed=True))


def encode_oid(name):
    """An OBJECT IDENTIFIER of at least two sub-identifiers."""
    arcs = oid(name) if isinstance(name, str) else tuple(name)
    body = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return encode(OBJECT_IDENTIFIER, body)


def integer(value):
    return encode_integer(value)


def octets(value):
    """An OCTET STRING of bytes, or of a text in UTF-8."""
    return encode(OCTET_STRING, value.encode() if isinstance(value, str) else value)


def null():
    return encode(NULL, b"")


def object_identifier(name):
    return encode_oid(name)


def ip_address(address):
    """An IpAddress of a dotted IPv4 address."""
    return encode(IP_ADDRESS, socket.inet_aton(address))


def unsigned(tag, value):
    """A Counter, Gauge or TimeTicks (by `tag`) of `value`."""
    return encode_integer(value, tag)


def opaque(value):
    return encode(OPAQUE, value)


def encode_bindings(bindings):
    """The variable-bindings SEQUENCE of (name, encoded value) pairs."""
    return encode(SEQUENCE, b"".join(encode(SEQUENCE, encode_oid(name) + value)
                                     for name, value in bindings))


def message(community, pdu):
    """An SNMPv1 message (version 0) of `community` (bytes or text) around the encoded
    `pdu`."""
    if isinstance(community, str):
        community = community.encode()
    return encode(SEQUENCE, encode_integer(0) + encode(OCTET_STRING, community) + pdu)


def pdu(tag, request_id, error_status, error_index, bindings):
    """A request or response PDU of `tag` with (name, encoded value) bindings."""
    return encode(tag, encode_integer(request_id) + encode_integer(error_status)
                  + encode_integer(error_index) + encode_bindings(bindings))


def request(pdu_type, request_id, community, names):
    """A request message whose bindings are `names` with NULL values."""
    return message(community, pdu(pdu_type, request_id, NO_ERROR, 0,
                                  [(name, null()) for name in names]))


def v1_trap(enterprise="1.3.6.1.4.1.121.3", agent="10.0.0.5", generic=6, specific=1,
            timestamp=100, varbinds=(), community="public"):
    """The bytes of an SNMPv1 Trap message. agent: a dotted address, or the raw bytes
    of the agent-addr field. varbinds: (name, encoded value)."""
    address = bytes(agent) if isinstance(agent, (bytes, bytearray)) else socket.inet_aton(agent)
    body = (encode_oid(enterprise) + encode(IP_ADDRESS, address) + encode_integer(generic)
            + encode_integer(specific) + encode_integer(timestamp, TIME_TICKS)
            + encode_bindings(varbinds))
    return message(community, encode(TRAP, body))


# -- decoding ------------------------------------------------------------------------

class BerError(ValueError):
    """Bytes that are not the BER expected of them."""


def decode(data, at=0, end=None):
    """The element of data[at:end] that starts at `at`: (tag, contents, offset after
    it). Only the definite length forms of one to four octets are taken. Raises
    BerError when the element does not fit."""
    end = len(data) if end is None else end
    if end - at < 2:
        raise BerError("truncated element header")
    tag, first = data[at], data[at + 1]
    at += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or end - at < count:
            raise BerError("bad length form")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if end - at < length:
        raise BerError("element runs past its container")
    return tag, data[at:at + length], at + length


def decode_all(data):
    """Every element of `data`, which they must fill exactly: [(tag, contents)]."""
    out, at = [], 0
    while at < len(data):
        tag, contents, at = decode(data, at)
        out.append((tag, contents))
    return out


def expect(data, at, tag):
    """The contents of the element at `at`, which must have `tag`, and the offset after
    it."""
    got, contents, after = decode(data, at)
    if got != tag:
        raise BerError(f"expected tag 0x{tag:02x} at {at}, found 0x{got:02x}")
    return contents, after


def decode_integer(contents, signed=True):
    if not contents:
        raise BerError("empty integer")
    return int.from_bytes(contents, "big", signed=signed)


def decode_oid(contents):
    """The tuple of sub-identifiers of an OBJECT IDENTIFIER's contents."""
    if not contents:
        raise BerError("empty identifier")
    arcs, value = [], 0
    for byte in contents:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            arcs.append(value)
            value = 0
    if contents[-1] & 0x80:
        raise BerError("identifier ends inside a sub-identifier")
    first = arcs[0]
    head = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    return tuple(head + arcs[1:])


def decode_value(tag, contents):
    """A value of the SMI's table: an int for INTEGER and the unsigned types, bytes for
    OCTET STRING, IpAddress and Opaque, dotted text for an OBJECT IDENTIFIER, None for
    NULL. BerError for any other tag."""
    if tag == INTEGER:
        return decode_integer(contents)
    if tag in (COUNTER, GAUGE, TIME_TICKS):
        return decode_integer(contents, signed=False)
    if tag in (OCTET_STRING, IP_ADDRESS, OPAQUE):
        return bytes(contents)
    if tag == OBJECT_IDENTIFIER:
        return dotted(decode_oid(contents))
    if tag == NULL:
        return None
    raise BerError(f"unknown value tag 0x{tag:02x}")


V1Trap = collections.namedtuple(
    "V1Trap", "community enterprise agent generic specific timestamp bindings")
"""One decoded SNMPv1 trap. enterprise: dotted text; agent: dotted IPv4 text; bindings:
a list of (dotted name, BER tag, value as decode_value gives it)."""


def decode_v1_trap(data):
    """Decodes an SNMPv1 Trap message; BerError (a ValueError) when it is not one."""
    data = bytes(data)
    body, after = expect(data, 0, SEQUENCE)
    if after != len(data):
        raise BerError("bytes after the message")
    version, at = expect(body, 0, INTEGER)
    if decode_integer(version) != 0:
        raise BerError("not SNMP version 1")
    community, at = expect(body, at, OCTET_STRING)
    trap, _ = expect(body, at, TRAP)
    enterprise, at = expect(trap, 0, OBJECT_IDENTIFIER)
    agent, at = expect(trap, at, IP_ADDRESS)
    if len(agent) != 4:
        raise BerError("agent address is not 4 octets")
    generic, at = expect(trap, at, INTEGER)
    specific, at = expect(trap, at, INTEGER)
    timestamp, at = expect(trap, at, TIME_TICKS)
    bindings, after = expect(trap, at, SEQUENCE)
    if after != len(trap):
        raise BerError("bytes after the bindings")
    decoded = []
    at = 0
    while at < len(bindings):
        binding, at = expect(bindings, at, SEQUENCE)
        name, value_at = expect(binding, 0, OBJECT_IDENTIFIER)
        tag, value, value_end = decode(binding, value_at)
        if value_end != len(binding):
            raise BerError("bytes after a binding's value")
        decoded.append((dotted(decode_oid(name)), tag, decode_value(tag, value)))
    return V1Trap(community, dotted(decode_oid(enterprise)), ".".join(str(b) for b in agent),
                  decode_integer(generic), decode_integer(specific),
                  decode_integer(timestamp, signed=False), decoded)
