"""A scripted SNMPv1 agent on the loopback address, for the answers a real agent will
not give: error statuses, names that do not advance, rejected sets, silence.

The agent serves a table of variables with GetNextRequest and SetRequest. What it
answers is decided by a `script`, a function (agent, request) -> Response or None
(None: no answer at all); `answer_normally` is the plain agent. Every request received
is recorded, so that a test can wait for one (or see that none came).

Standard library only. The datagrams are built and read with ber.py; its names
(tags, error statuses, value helpers) are this module's too.
"""

import socket
import threading
import time

from ber import (  # noqa: F401  (the names the tests take from here)
    BAD_VALUE, COUNTER, GAUGE, GEN_ERR, GET_NEXT, GET_REQUEST, INTEGER, IP_ADDRESS, NO_ERROR,
    NO_SUCH_NAME, NULL, OBJECT_IDENTIFIER, OCTET_STRING, OPAQUE, READ_ONLY, RESPONSE,
    SEQUENCE, SET, TIME_TICKS, TOO_BIG, TRAP, BerError, decode, decode_all, decode_integer,
    decode_oid, dotted, encode, encode_bindings, encode_integer, encode_oid, integer,
    ip_address, null, object_identifier, octets, oid, opaque, unsigned)
import ber

LOOPBACK = "127.0.0.1"

# The agent's own bounds on its life and on the requests it answers, whatever the
# test does: a manager that loops ends up timing out instead of running on.
MAX_LIFETIME = 300.0
MAX_ANSWERS = 1000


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
        if ptag not in (GET_NEXT, SET, GET_REQUEST):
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


def encode_response(request, response):
    return ber.message(request.community, ber.pdu(
        RESPONSE, request.request_id, response.error_status, response.error_index,
        response.bindings))


def encode_trap(community, enterprise, agent_address, generic, specific, bindings=(),
                timestamp=42):
    return ber.v1_trap(enterprise, agent_address, generic, specific, timestamp, bindings,
                       community)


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
