"""A scripted SNMPv1 agent on the loopback address, for the answers a real agent will
not give: error statuses, names that do not advance, rejected sets, silence.

The agent serves a table of variables with GetNextRequest and SetRequest. What it
answers is decided by a `script`, a function (agent, request) -> Response or None
(None: no answer at all); `answer_normally` is the plain agent. Every request received
is recorded, so that a test can wait for one (or see that none came).

Standard library only. The BER decoding here is this module's own; the encoding of
single elements is the one of support.py.
"""

import socket
import threading
import time

import support

LOOPBACK = "127.0.0.1"

INTEGER, OCTET_STRING, NULL, OBJECT_IDENTIFIER = 0x02, 0x04, 0x05, 0x06
IP_ADDRESS, COUNTER, GAUGE, TIME_TICKS, OPAQUE = 0x40, 0x41, 0x42, 0x43, 0x44
SEQUENCE = 0x30
GET_NEXT, RESPONSE, SET, TRAP = 0xA1, 0xA2, 0xA3, 0xA4
NO_ERROR, NO_SUCH_NAME, BAD_VALUE, GEN_ERR = 0, 2, 3, 5

# The agent's own bounds on its life and on the requests it answers, whatever the
# test does: a manager that loops ends up timing out instead of running on.
MAX_LIFETIME = 300.0
MAX_ANSWERS = 1000


# -- BER ---------------------------------------------------------------------------

encode = support.ber
encode_integer = support.ber_integer


def encode_oid(oid):
    """`oid` is a tuple of sub-identifiers (at least two)."""
    return support.ber_oid(".".join(str(arc) for arc in oid))


class BerError(ValueError):
    pass


def decode(data, at=0):
    """The element at `at`: (tag, contents, offset after it). Raises BerError."""
    if at + 2 > len(data):
        raise BerError("truncated header")
    tag, first = data[at], data[at + 1]
    at += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or at + count > len(data):
            raise BerError("bad length")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise BerError("runs past the end")
    return tag, data[at:at + length], at + length


def decode_all(data):
    """Every element of `data`, which they must fill exactly."""
    out, at = [], 0
    while at < len(data):
        tag, contents, at = decode(data, at)
        out.append((tag, contents))
    return out


def decode_integer(contents):
    if not contents:
        raise BerError("empty integer")
    return int.from_bytes(contents, "big", signed=True)


def decode_oid(contents):
    if not contents:
        raise BerError("empty identifier")
    arcs, value = [], 0
    for byte in contents:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            arcs.append(value)
            value = 0
    if contents[-1] & 0x80:
        raise BerError("dangling continuation")
    first = arcs[0]
    head = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    return tuple(head + arcs[1:])


# -- values --------------------------------------------------------------------------

def integer(value):
    return encode_integer(value)


def octets(value):
    return encode(OCTET_STRING, value.encode() if isinstance(value, str) else value)


def null():
    return encode(NULL, b"")


def object_identifier(dotted):
    return encode_oid(oid(dotted))


def ip_address(dotted):
    return encode(IP_ADDRESS, socket.inet_aton(dotted))


def unsigned(tag, value):
    return encode_integer(value, tag)


def opaque(value):
    return encode(OPAQUE, value)


def oid(dotted):
    return tuple(int(arc) for arc in dotted.strip(".").split("."))


def dotted(name):
    return ".".join(str(arc) for arc in name)


# -- messages ------------------------------------------------------------------------

class Request:
    """One decoded request: community, PDU type, request-id and bindings as
    (name tuple, value element bytes)."""

    def __init__(self, community, pdu_type, request_id, bindings):
        self.community = community
        self.pdu_type = pdu_type
        self.request_id = request_id
        self.bindings = bindings

    def names(self):
        return [name for name, _ in self.bindings]


class Response:
    """What the agent answers: bindings as (name tuple, value element bytes)."""

    def __init__(self, bindings, error_status=NO_ERROR, error_index=0):
        self.bindings = bindings
        self.error_status = error_status
        self.error_index = error_index


def parse_request(data):
    """The Request in datagram `data`, or None when it is not an SNMPv1 request."""
    try:
        (tag, message), = decode_all(data)
        if tag != SEQUENCE:
            return None
        (vtag, version), (ctag, community), (ptag, pdu) = decode_all(message)
        if vtag != INTEGER or decode_integer(version) != 0 or ctag != OCTET_STRING:
            return None
        if ptag not in (GET_NEXT, SET, 0xA0):
            return None
        (_, request_id), (_, _status), (_, _index), (btag, body) = decode_all(pdu)
        if btag != SEQUENCE:
            return None
        bindings = []
        for tag, binding in decode_all(body):
            (ntag, name), (value_tag, value) = decode_all(binding)
            if tag != SEQUENCE or ntag != OBJECT_IDENTIFIER:
                return None
            bindings.append((decode_oid(name), encode(value_tag, value)))
        return Request(bytes(community), ptag, decode_integer(request_id), bindings)
    except (BerError, ValueError):
        return None


def encode_bindings(bindings):
    return encode(SEQUENCE, b"".join(encode(SEQUENCE, encode_oid(name) + value)
                                     for name, value in bindings))


def encode_response(request, response):
    pdu = (encode_integer(request.request_id) + encode_integer(response.error_status)
           + encode_integer(response.error_index) + encode_bindings(response.bindings))
    return encode(SEQUENCE, encode_integer(0) + encode(OCTET_STRING, request.community)
                  + encode(RESPONSE, pdu))


def encode_trap(community, enterprise, agent_address, generic, specific, bindings=(),
                timestamp=42):
    pdu = (encode_oid(oid(enterprise)) + ip_address(agent_address)
           + encode_integer(generic) + encode_integer(specific)
           + unsigned(TIME_TICKS, timestamp) + encode_bindings(bindings))
    return encode(SEQUENCE, encode_integer(0) + encode(OCTET_STRING, community)
                  + encode(TRAP, pdu))


# -- the agent -----------------------------------------------------------------------

def answer_normally(agent, request):
    """A plain agent: GetNext gives the first variable after each name, noSuchName past
    the last; Set stores the values, and a set of `agent.alert_name` sends the traps."""
    if request.pdu_type == GET_NEXT:
        out = []
        for index, (name, _) in enumerate(request.bindings, start=1):
            following = agent.next_variable(name)
            if following is None:
                return Response(request.bindings, NO_SUCH_NAME, index)
            out.append(following)
        return Response(out)
    if request.pdu_type == SET:
        for name, value in request.bindings:
            agent.variables[name] = value
        if any(name == agent.alert_name for name in request.names()):
            agent.send_traps_later()
        return Response(request.bindings)
    return Response(request.bindings, NO_SUCH_NAME, 1)


class FakeAgent:
    """An SNMPv1 agent on 127.0.0.1 at a free port (`port`), run on its own thread.

    variables   -- {dotted name: encoded value}
    script      -- (agent, Request) -> Response or None; answer_normally by default
    trap_port   -- where the traps go after an alert set, on 127.0.0.1: a port, or a
                   callable that gives it when the traps are sent
    traps       -- the traps sent then, as datagrams (see encode_trap)
    community   -- the community it answers; requests with another are dropped
    """

    alert_name = oid("1.3.6.1.4.1.121.2.10.0")

    def __init__(self, variables, script=answer_normally, trap_port=None, traps=(),
                 community=b"public"):
        self.variables = {oid(name): value for name, value in variables.items()}
        self.script = script
        self.trap_port = trap_port
        self.traps = list(traps)
        self.community = community
        self.requests = []
        self.client_ports = set()  # the ports the requests came from
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((LOOPBACK, 0))
        self._sock.settimeout(0.1)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(5.0)
        self._sock.close()

    def next_variable(self, name):
        """(name, value) of the first variable after `name`, or None."""
        later = sorted(n for n in self.variables if n > name)
        return (later[0], self.variables[later[0]]) if later else None

    def send_traps_later(self):
        """Sends the traps from a thread of their own, after the response has gone."""
        if self.trap_port is None or not self.traps:
            return

        def send():
            time.sleep(0.05)
            port = self.trap_port() if callable(self.trap_port) else self.trap_port
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for trap in self.traps:
                    sock.sendto(trap, (LOOPBACK, port))

        threading.Thread(target=send, daemon=True).start()

    def wait_for_request(self, pdu_type, timeout):
        """The first recorded request of `pdu_type`, waiting at most `timeout` seconds;
        None when none came."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for request in self.requests:
                    if request.pdu_type == pdu_type:
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def requests_of(self, pdu_type):
        with self._cond:
            return [r for r in self.requests if r.pdu_type == pdu_type]

    def _serve(self):
        deadline = time.monotonic() + MAX_LIFETIME
        answers = 0
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                data, sender = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            request = parse_request(data)
            if request is None or request.community != self.community:
                continue
            with self._cond:
                self.requests.append(request)
                self.client_ports.add(sender[1])
                self._cond.notify_all()
            if answers >= MAX_ANSWERS:
                continue
            response = self.script(self, request)
            if response is not None:
                answers += 1
                self._sock.sendto(encode_response(request, response), sender)
