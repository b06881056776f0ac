"""harkel under hostile and heavy input, on the loopback address.

The quick test (always run) interleaves valid traps one for one with malformed
datagrams of many kinds and checks that every valid trap is reported, in order, and
that nothing else is. The long tests run only when PELLAMY_SOAK=1 (scripts/soak sets
it): harkel under valgrind's memcheck, and a flood past the trap queue's limit.

Senders wait for harkel to report each chunk before sending the next, so the tests
hold on a slow machine and under sanitizers alike; no test asserts a speed.
"""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

import support
from support import ber, ber_integer, ber_length, ber_oid, ber_unsigned

LISTENING = "harkel: listening for traps..."
PRODUCT_TRAP = "harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP"
TRAP_LINE = re.compile(r"^harkel: trap generic=-?\d+ specific=-?\d+ from \([\d.]+\)  ")
SEQ_LINE = re.compile(r"^\.1\.0 = INTEGER - (\d+)$")
SEQ_OID = "1.3.6.1.4.1.121.3.1.0"
SEED = 20261222
SOAK = os.environ.get("PELLAMY_SOAK") == "1"


def valid_trap(seq):
    """A product trap whose one binding is its sequence number."""
    return support.v1_trap(varbinds=[(SEQ_OID, ber_integer(seq))])


def trap_parts(seq, **override):
    """The fields of a valid trap, encoded; `override` replaces any of them."""
    parts = {
        "version": ber_integer(0),
        "community": ber(0x04, b"public"),
        "enterprise": ber_oid("1.3.6.1.4.1.121.3"),
        "address": ber(0x40, bytes([10, 0, 0, 5])),
        "generic": ber_integer(6),
        "specific": ber_integer(1),
        "timestamp": ber_unsigned(100, 0x43),
        "bindings": ber(0x30, ber(0x30, ber_oid(SEQ_OID) + ber_integer(seq))),
        "pdu_tag": 0xA4,
    }
    parts.update(override)
    return parts


def assemble(parts, pdu_extra=0, outer_tag=0x30):
    pdu = b"".join(parts[k] for k in ("enterprise", "address", "generic", "specific",
                                       "timestamp", "bindings"))
    pdu = bytes([parts["pdu_tag"]]) + ber_length(len(pdu) + pdu_extra) + pdu
    return ber(outer_tag, parts["version"] + parts["community"] + pdu)


def outer_content(seq):
    data = valid_trap(seq)
    # Skip the outer tag and its length.
    skip = 2 if data[1] < 0x80 else 2 + (data[1] & 0x7F)
    return data[skip:]


# Each malformed kind: name, builder(rng, seq) -> bytes. None of them is a trap.
MALFORMED = [
    ("empty datagram", lambda rng, seq: b""),
    ("truncated trap", lambda rng, seq: valid_trap(seq)[:rng.randrange(1, len(valid_trap(seq)))]),
    ("outer length past the datagram",
     lambda rng, seq: b"\x30" + ber_length(len(outer_content(seq)) + 7) + outer_content(seq)),
    ("outer length short of the datagram",
     lambda rng, seq: b"\x30" + ber_length(len(outer_content(seq)) - 3) + outer_content(seq)),
    ("PDU length past its message", lambda rng, seq: assemble(trap_parts(seq), pdu_extra=9)),
    ("indefinite length", lambda rng, seq: b"\x30\x80" + outer_content(seq) + b"\x00\x00"),
    ("five length octets",
     lambda rng, seq: b"\x30\x85\x00\x00\x00\x00" + bytes([len(outer_content(seq))])
     + outer_content(seq)),
    ("trailing byte after the message", lambda rng, seq: valid_trap(seq) + b"\x00"),
    ("outer SET instead of SEQUENCE", lambda rng, seq: assemble(trap_parts(seq), outer_tag=0x31)),
    ("version as OCTET STRING",
     lambda rng, seq: assemble(trap_parts(seq, version=ber(0x04, b"\x00")))),
    ("unsupported version 3", lambda rng, seq: assemble(trap_parts(seq, version=ber_integer(3)))),
    ("unknown PDU tag", lambda rng, seq: assemble(trap_parts(seq, pdu_tag=0xA9))),
    ("GetResponse on the trap port",
     lambda rng, seq: support.ber(0x30, ber_integer(0) + ber(0x04, b"public") + ber(
         0xA2, ber_integer(seq) + ber_integer(0) + ber_integer(0)
         + ber(0x30, ber(0x30, ber_oid(SEQ_OID) + ber_integer(seq)))))),
    ("enterprise as OCTET STRING",
     lambda rng, seq: assemble(trap_parts(seq, enterprise=ber(0x04, b"\x2b\x06\x01")))),
    ("enterprise arc of 2^32",
     lambda rng, seq: assemble(trap_parts(
         seq, enterprise=ber(0x06, b"\x2b\x06\x01\x04\x01\x90\x80\x80\x80\x00")))),
    ("enterprise arc of six octets",
     lambda rng, seq: assemble(trap_parts(
         seq, enterprise=ber(0x06, b"\x2b\x06\x01\xff\xff\xff\xff\xff\x7f")))),
    ("enterprise ending in a continuation octet",
     lambda rng, seq: assemble(trap_parts(seq, enterprise=ber(0x06, b"\x2b\x06\x01\x04\x81")))),
    ("empty generic INTEGER", lambda rng, seq: assemble(trap_parts(seq, generic=b"\x02\x00"))),
    ("specific INTEGER of six octets",
     lambda rng, seq: assemble(trap_parts(seq, specific=b"\x02\x06\x01\x00\x00\x00\x00\x00"))),
    # (An agent address of another length than four octets is no fault: it is kept.)
    ("agent address as OCTET STRING",
     lambda rng, seq: assemble(trap_parts(seq, address=ber(0x04, b"\x0a\x00\x00\x05")))),
    ("value constructed where a primitive belongs",
     lambda rng, seq: assemble(trap_parts(
         seq, bindings=ber(0x30, ber(0x30, ber_oid(SEQ_OID) + ber(0x22, ber_integer(seq))))))),
    ("binding longer than its list",
     lambda rng, seq: assemble(trap_parts(
         seq, bindings=b"\x30" + ber_length(len(ber_oid(SEQ_OID)) + 3)
         + b"\x30" + ber_length(len(ber_oid(SEQ_OID)) + 3 + 8)
         + ber_oid(SEQ_OID) + ber_integer(seq)))),
    ("random bytes", lambda rng, seq: rng.randbytes(rng.randrange(1, 300))),
    ("random bytes in a SEQUENCE",
     lambda rng, seq: (lambda body: b"\x30" + ber_length(len(body)) + body)(
         rng.randbytes(rng.randrange(1, 200)))),
]


def start_harkel(test, argv_prefix=(), env_extra=None):
    tmp = support.TempDir()
    test.addCleanup(tmp.cleanup)
    registry = support.write_registry(tmp.path("registry.reg"))
    # The system picks the trap port; harkel's one bound UDP socket tells which.
    env = support.program_env(registry, trap_port=0, **(env_extra or {}))
    proc = support.Process([*argv_prefix, support.program_path("HARKEL")], env=env)
    test.addCleanup(proc.stop)
    lines = [proc.expect_line(120) for _ in range(3)]
    if lines[2] != LISTENING:
        raise AssertionError(f"harkel did not start listening: {lines!r}")
    return proc, support.listening_port(proc.pid), tmp


class MalformedInterleaved(unittest.TestCase):
    TRAPS = 10000
    CHUNK = 250

    def test_every_valid_trap_reported_in_order_between_malformed_datagrams(self):
        harkel, port, _ = start_harkel(self)
        rng = random.Random(SEED)
        seq = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            while seq < self.TRAPS:
                kinds = []
                for _ in range(min(self.CHUNK, self.TRAPS - seq)):
                    seq += 1
                    name, build = MALFORMED[seq % len(MALFORMED)]
                    sock.sendto(build(rng, seq), (support.LOOPBACK, port))
                    sock.sendto(valid_trap(seq), (support.LOOPBACK, port))
                    kinds.append((seq, name))
                # Every trap of the chunk, in order, and nothing in between.
                for expected, name in kinds:
                    context = f"trap {expected}, sent after a datagram of kind {name!r} (seed {SEED})"
                    self.assertEqual(harkel.expect_line(), PRODUCT_TRAP, context)
                    self.assertEqual(harkel.expect_line(), f".1.0 = INTEGER - {expected}", context)
        self.assertTrue(harkel.running())
        self.assertEqual(harkel.pending(), "")


def v2c_trap(seq):
    bindings = (ber(0x30, ber_oid("1.3.6.1.2.1.1.3.0") + ber_unsigned(seq, 0x43))
                + ber(0x30, ber_oid("1.3.6.1.6.3.1.1.4.1.0") + ber_oid("1.3.6.1.4.1.121.3.0.2"))
                + ber(0x30, ber_oid(SEQ_OID) + ber_integer(seq)))
    pdu = ber_integer(seq) + ber_integer(0) + ber_integer(0) + ber(0x30, bindings)
    return ber(0x30, ber_integer(1) + ber(0x04, b"public") + ber(0xA7, pdu))


def mixed_datagram(rng, seq):
    """One datagram of the valgrind run and whether harkel shows it as a trap."""
    choice = seq % 5
    if choice == 0:
        name, build = MALFORMED[seq % len(MALFORMED)]
        return build(rng, seq), False
    if choice == 1:
        return v2c_trap(seq), True
    if choice == 2:
        return support.v1_trap(enterprise="1.3.6.1.4.1.9999.1", varbinds=[
            (SEQ_OID, ber_integer(seq))]), True
    values = [ber_integer(-seq), ber(0x04, bytes(range(256))[: seq % 200]),
              ber_oid(f"1.3.6.1.4.1.121.{seq}"), ber(0x40, b"\x7f\x00\x00\x01"),
              ber_unsigned(seq, 0x41), ber_unsigned(seq, 0x42), ber_unsigned(seq, 0x43),
              ber(0x44, b"\x00\xff" * (seq % 8)), ber(0x05, b"")]
    return support.v1_trap(varbinds=[(f"1.3.6.1.4.1.121.3.{i}.0", v)
                                     for i, v in enumerate(values, 1)]), True


@unittest.skipUnless(SOAK, "a soak test: scripts/soak runs it")
class ValgrindMemcheck(unittest.TestCase):
    TRAPS = 10000

    def test_no_memory_errors_and_no_leaks_over_10000_traps(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        log = tmp.path("memcheck.log")
        # harkel runs until a signal ends it; memcheck still checks for leaks then.
        # Leaks definitely or indirectly lost count as errors; the thread's own
        # stack and the waiting queue are still reachable at that moment, by design.
        valgrind = ["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                    "--show-leak-kinds=definite,indirect", "--error-exitcode=1",
                    "--track-origins=yes", f"--log-file={log}"]
        harkel, port, _ = start_harkel(self, argv_prefix=valgrind)
        rng = random.Random(SEED)
        sent = shown = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            while sent < self.TRAPS:
                expected = 0
                for _ in range(min(100, self.TRAPS - sent)):
                    sent += 1
                    data, is_trap = mixed_datagram(rng, sent)
                    sock.sendto(data, (support.LOOPBACK, port))
                    expected += is_trap
                # Bounded: every line waited for has a time limit.
                while expected > 0:
                    if TRAP_LINE.match(harkel.expect_line(60)):
                        expected -= 1
                        shown += 1
        harkel.signal(signal.SIGTERM)
        harkel.wait(120)
        with open(log) as source:
            report = source.read()
        self.assertIn("ERROR SUMMARY: 0 errors", report, report[-4000:])
        self.assertRegex(report, r"definitely lost: 0 bytes|All heap blocks were freed")
        self.assertRegex(report, r"indirectly lost: 0 bytes|All heap blocks were freed")
        self.assertGreater(shown, 0)


@unittest.skipUnless(SOAK, "a soak test: scripts/soak runs it")
class QueueFlood(unittest.TestCase):
    QUEUE_LIMIT = 262144
    FLOOD = 350000

    def flood(self, port, start):
        """Sends FLOOD traps numbered from `start`, in chunks with short pauses so that
        the receiving thread, not the socket, meets the queue's limit."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            for base in range(start, start + self.FLOOD, 1000):
                for seq in range(base, base + 1000):
                    sock.sendto(valid_trap(seq), (support.LOOPBACK, port))
                time.sleep(0.004)

    def test_flood_past_the_queue_limit_leaves_harkel_running_in_bounded_memory(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        registry = support.write_registry(tmp.path("registry.reg"))
        # Standard output is a pipe nobody reads during the flood: harkel's reports
        # block and the queue fills.
        proc = subprocess.Popen([support.program_path("HARKEL")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=support.program_env(registry, trap_port=0))
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(30),
                                 proc.stdout.close()))
        for _ in range(3):
            line = proc.stdout.readline().decode().rstrip("\n")
        self.assertEqual(line, LISTENING)
        port = support.listening_port(proc.pid)

        start_rss = support.status_kib(proc.pid)
        self.flood(port, 1)
        time.sleep(2)
        first_rss = support.status_kib(proc.pid)
        self.flood(port, 1 + self.FLOOD)
        time.sleep(2)
        second_rss = support.status_kib(proc.pid)
        self.assertIsNone(proc.poll(), "harkel ended during the flood")
        # A full queue takes no more: the second flood adds (almost) nothing.
        self.assertLess(second_rss, first_rss + 16 * 1024,
                        f"RSS {start_rss} -> {first_rss} -> {second_rss} KiB")
        self.assertLess(first_rss, (256 + 64) * 1024)

        # Unblock the reports, then one more trap shows that harkel still takes traps.
        sequences = []
        last = 2 * self.FLOOD + 1
        fd = proc.stdout.fileno()
        os.set_blocking(fd, False)
        buffer = b""
        sent_last = False
        quiet_since = time.monotonic()
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                chunk = os.read(fd, 1 << 20)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                break
            if chunk:
                quiet_since = time.monotonic()
                buffer += chunk
                lines = buffer.split(b"\n")
                buffer = lines.pop()
                for raw in lines:
                    match = SEQ_LINE.match(raw.decode())
                    if match:
                        sequences.append(int(match.group(1)))
                if sequences and sequences[-1] == last:
                    break
                continue
            # A second without output: the queue is empty, so the last trap has room.
            if not sent_last and time.monotonic() - quiet_since > 1.0:
                support.send_datagram(valid_trap(last), port)
                sent_last = True
            time.sleep(0.1)
        print(f"queue flood: VmRSS {start_rss} -> {first_rss} -> {second_rss} KiB, "
              f"{len(sequences)} of {2 * self.FLOOD + 1} traps reported", file=sys.stderr)
        self.assertTrue(sequences, "nothing reported after the flood")
        self.assertEqual(sequences[-1], last, "the trap after the flood was not reported")
        self.assertEqual(sequences, sorted(set(sequences)), "reports out of order")
        # The queue held at most its limit; the rest of the floods was dropped.
        self.assertLessEqual(len(sequences), self.QUEUE_LIMIT + 5000)
        self.assertGreater(len(sequences), self.QUEUE_LIMIT // 2)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    support.main()
