"""harkel --json end to end: one JSON record per trap on standard output, checked field
by field after parsing and against the schema in the repository (harkel/
trap-record.schema.json, with Debian's python3-jsonschema); every other line on standard
error. Also --output FILE, in both forms. All on the loopback address."""

import errno
import json
import os
import signal
import socket
import subprocess
import time
import unittest
from datetime import datetime, timezone

import support
import test_harkel as hk

SOURCE_DIR = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA = os.path.join(SOURCE_DIR, "harkel", "trap-record.schema.json")
VALIDATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "validate_records.py")
# The interpreter with Debian's modules (python3-jsonschema): the one on PATH may be
# another.
DEBIAN_PYTHON = os.environ.get("PELLAMY_DEBIAN_PYTHON") or "/usr/bin/python3"

PRODUCT = "1.3.6.1.4.1.121"
STARTUP = [hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING]
SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0"
SNMP_TRAP_ADDRESS = "1.3.6.1.6.3.18.1.3.0"
SNMP_TRAP_COMMUNITY = "1.3.6.1.6.3.18.1.4.0"
SNMP_TRAP_ENTERPRISE = "1.3.6.1.6.3.1.1.4.3.0"


def check_schema(test, records):
    """Every record of `records` (parsed) validates against the repository's schema."""
    support.require(test, os.path.exists(DEBIAN_PYTHON) and subprocess.run(
        [DEBIAN_PYTHON, "-c", "import jsonschema"], capture_output=True,
        timeout=support.EXIT_TIMEOUT, check=False).returncode == 0,
        f"{DEBIAN_PYTHON} has no jsonschema (Debian package python3-jsonschema)")
    lines = "".join(json.dumps(record) + "\n" for record in records)
    result = subprocess.run([DEBIAN_PYTHON, VALIDATOR, SCHEMA], input=lines, capture_output=True,
                            text=True, timeout=60, check=False)
    test.assertEqual(0, result.returncode, result.stdout + result.stderr)


def v2_notification(trap_oid, varbinds=(), uptime=100, pdu=0xA7, community="public",
                    request_id=1):
    """The bytes of an SNMPv2c SNMPv2-Trap (or, pdu 0xA6, InformRequest): sysUpTime.0 and
    snmpTrapOID.0 first, then `varbinds` (oid text, encoded value)."""
    bindings = [(SYS_UPTIME, support.ber_unsigned(uptime, 0x43)),
                (SNMP_TRAP_OID, support.ber_oid(trap_oid)), *varbinds]
    encoded = b"".join(support.ber(0x30, support.ber_oid(oid) + value) for oid, value in bindings)
    body = (support.ber_integer(request_id) + support.ber_integer(0) + support.ber_integer(0)
            + support.ber(0x30, encoded))
    return support.ber(0x30, support.ber_integer(1) + support.ber(0x04, community.encode())
                       + support.ber(pdu, body))


def binding(oid, kind, value, hex_=None):
    row = {"oid": oid, "type": kind, "value": value}
    if hex_ is not None:
        row["hex"] = hex_
    return row


def v1_record(enterprise, agent, generic, specific, timestamp, trap_oid, product, bindings,
              **more):
    record = {"version": "1", "pdu": "trap", "enterprise": enterprise, "agent_address": agent,
              "generic": generic, "specific": specific, "timestamp": timestamp,
              "trap_oid": trap_oid, "product": product, "bindings": bindings}
    record.update(more)
    return record


# Values of bindings: encoded, and as the record shows them (type, value, hex or None).
EVERY_V1_TYPE = [
    # encoded value, binding in the record
    (support.ber_integer(-42), ("INTEGER", -42, None)),
    (support.ber(0x04, b"a\tb\x1b\"\\"), ("OCTET STRING", "a\tb\x1b\"\\", "6109621b225c")),
    (support.ber(0x04, "é€".encode()), ("OCTET STRING", "é€", "c3a9e282ac")),
    (support.ber(0x04, b"\xff\x00A"), ("OCTET STRING", None, "ff0041")),
    (support.ber(0x04, b""), ("OCTET STRING", "", "")),
    (support.ber(0x05, b""), ("NULL", None, None)),
    (support.ber_oid("1.3.6.1.2.1.1.5.4294967295"),
     ("OBJECT IDENTIFIER", "1.3.6.1.2.1.1.5.4294967295", None)),
    (support.ber(0x40, bytes([10, 0, 0, 1])), ("IpAddress", "10.0.0.1", "0a000001")),
    (support.ber_unsigned(4294967295, 0x41), ("Counter", 4294967295, None)),
    (support.ber_unsigned(1234567, 0x42), ("Gauge", 1234567, None)),
    (support.ber_unsigned(8640000, 0x43), ("TimeTicks", 8640000, None)),
    (support.ber(0x44, b"\x00\xff"), ("Opaque", None, "00ff")),
]
ODD_VALUES = [
    (support.ber(0x02, bytes.fromhex("00ffffffff")), ("INTEGER", 4294967295, None)),
    (support.ber(0x02, bytes.fromhex("ffffffffff")), ("INTEGER", -1, None)),
    (support.ber(0x02, bytes.fromhex("01" + "00" * 8)), ("INTEGER", 2 ** 64, None)),
    (support.ber(0x02, bytes.fromhex("ff" + "00" * 8)), ("INTEGER", -(2 ** 64), None)),
    (support.ber(0x02, bytes.fromhex("7f" + "ff" * 19)), ("INTEGER", 2 ** 159 - 1, None)),
    (support.ber(0x41, bytes.fromhex("0100000000")), ("Counter", 2 ** 32, None)),
    (support.ber(0x42, bytes.fromhex("01" + "00" * 8)), ("Gauge", 2 ** 64, None)),
    (support.ber(0x43, bytes.fromhex("00ffffffffff")), ("TimeTicks", 2 ** 40 - 1, None)),
    (support.ber(0x40, bytes([10, 0, 5])), ("IpAddress", None, "0a0005")),
    (support.ber(0x40, bytes([10, 0, 0, 5, 9])), ("IpAddress", None, "0a00000509")),
    (support.ber(0x40, b""), ("IpAddress", None, "")),
    (support.ber(0x45, b"\x47\x00\x05"), ("0x45", None, "470005")),
    (support.ber_integer(123456789012, 0x46), ("Counter64", "123456789012", None)),
    (support.ber(0x46, b"\xff" * 8), ("Counter64", "18446744073709551615", None)),
    (support.ber(0x46, b"\x01" + b"\x00" * 8), ("0x46", None, "010000000000000000")),
    (support.ber_integer(7, 0x47), ("0x47", None, "07")),
    (support.ber(0x80, b""), ("noSuchObject", None, None)),
    (support.ber(0x83, b"\x01"), ("0x83", None, "01")),
    (support.ber(0x01, b"\xff"), ("0x01", None, "ff")),
]


def product_bindings(values, first=1):
    """Bindings 1.3.6.1.4.1.121.3.<n>.0 from n = first on, each a (encoded value, binding
    in the record) row: what goes in the datagram, and what the record shows."""
    sent, shown = [], []
    for n, (encoded, (kind, value, hex_)) in enumerate(values, first):
        oid = f"{PRODUCT}.3.{n}.0"
        sent.append((oid, encoded))
        shown.append(binding(oid, kind, value, hex_))
    return sent, shown


def datagram_cases():
    """Traps sent as datagrams made here, each with the record it gives but for
    "received", "source" and "source_port", which are checked apart: (label, the host the
    datagram is sent from and to, the datagram, the record)."""
    cases = []
    sent, shown = product_bindings(EVERY_V1_TYPE)
    cases.append(("SNMPv1, every SNMPv1 type", support.LOOPBACK,
                  support.v1_trap(enterprise=PRODUCT + ".3", agent="10.0.0.5", specific=1,
                                  timestamp=100, varbinds=sent),
                  v1_record(PRODUCT + ".3", "10.0.0.5", 6, 1, 100, PRODUCT + ".3.0.1", True,
                            shown)))
    sent, shown = product_bindings(ODD_VALUES)
    cases.append(("SNMPv1, the odd values agents send", support.LOOPBACK,
                  support.v1_trap(enterprise=PRODUCT + ".3", agent="10.0.0.5", specific=2,
                                  timestamp=0, varbinds=sent),
                  v1_record(PRODUCT + ".3", "10.0.0.5", 6, 2, 0, PRODUCT + ".3.0.2", True,
                            shown)))
    cases.append(("SNMPv1 from IPv6, agent address of 3 octets, specific -5 read unsigned", "::1",
                  support.v1_trap(enterprise="1.3.6.1.4.1.311.1", agent=bytes([10, 0, 5]),
                                  specific=-5, timestamp=4294967295,
                                  varbinds=[("1.3.6.1.2.1.1.5.0", support.ber(0x04, b"x"))]),
                  v1_record("1.3.6.1.4.1.311.1", None, 6, 4294967291, 4294967295,
                            "1.3.6.1.4.1.311.1.0.4294967291", False,
                            [binding("1.3.6.1.2.1.1.5.0", "OCTET STRING", "x", "78")],
                            agent_address_hex="0a0005")))
    for generic in range(6):
        cases.append((f"SNMPv1 generic {generic}", support.LOOPBACK,
                      support.v1_trap(enterprise="1.3.6.1.4.1.9", agent="10.1.2.3",
                                      generic=generic, specific=0, timestamp=7),
                      v1_record("1.3.6.1.4.1.9", "10.1.2.3", generic, 0, 7,
                                f"1.3.6.1.6.3.1.1.5.{generic + 1}", False, [])))
    cases.append(("SNMPv1 agent address of 5 octets", support.LOOPBACK,
                  support.v1_trap(agent=bytes([10, 0, 0, 5, 9]), specific=3, timestamp=1),
                  v1_record(PRODUCT + ".3", None, 6, 3, 1, PRODUCT + ".3.0.3", True, [],
                            agent_address_hex="0a00000509")))
    sent, shown = product_bindings([
        (support.ber_integer(-3), ("INTEGER", -3, None)),
        (support.ber(0x46, b"\x00" + b"\xff" * 8), ("Counter64", "18446744073709551615", None)),
        (support.ber(0x80, b""), ("noSuchObject", None, None)),
        (support.ber(0x81, b""), ("noSuchInstance", None, None)),
        (support.ber(0x82, b""), ("endOfMibView", None, None)),
    ])
    v2 = [(SNMP_TRAP_ADDRESS, support.ber(0x40, bytes([10, 9, 8, 7]))),
          (SNMP_TRAP_COMMUNITY, support.ber(0x04, b"s3cret-word")),
          (SNMP_TRAP_ENTERPRISE, support.ber_oid(PRODUCT + ".5")), *sent]
    v2_shown = [binding(SNMP_TRAP_ADDRESS, "IpAddress", "10.9.8.7", "0a090807"),
                binding(SNMP_TRAP_ENTERPRISE, "OBJECT IDENTIFIER", PRODUCT + ".5"), *shown]
    for label, host, pdu, name in [("SNMPv2-Trap from IPv4", support.LOOPBACK, 0xA7, "trap2"),
                                   ("SNMPv2-Trap from IPv6", "::1", 0xA7, "trap2")]:
        cases.append((f"{label}, every binding but the community", host,
                      v2_notification(PRODUCT + ".0.4294967295", v2, uptime=555, pdu=pdu),
                      {"version": "2c", "pdu": name, "enterprise": PRODUCT,
                       "agent_address": "10.9.8.7", "generic": 6, "specific": 4294967295,
                       "timestamp": 555, "trap_oid": PRODUCT + ".0.4294967295", "product": True,
                       "bindings": v2_shown}))
    cases.append(("SNMPv2-Trap linkDown from IPv6, no agent address", "::1",
                  v2_notification("1.3.6.1.6.3.1.1.5.3", uptime=9),
                  {"version": "2c", "pdu": "trap2", "enterprise": "1.3.6.1.6.3.1.1.5",
                   "agent_address": "0.0.0.0", "generic": 2, "specific": 0, "timestamp": 9,
                   "trap_oid": "1.3.6.1.6.3.1.1.5.3", "product": False, "bindings": []}))
    return cases


def parse_received(text):
    """The time of a "received" text, as seconds since 1970."""
    stamp = datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return stamp.timestamp()


class JsonHarkel:
    """A running harkel --json (and further `argv`) on a trap port of its own, past its
    start-up lines, which come on standard error."""

    def __init__(self, test, argv=(), registry=None):
        self.test = test
        self.tmp = support.TempDir()
        test.addCleanup(self.tmp.cleanup)
        registry = registry or support.write_registry(self.tmp.path("registry.reg"))
        self.proc = support.Process([hk.harkel_path(), "--json", *argv],
                                    env=support.program_env(registry, trap_port=0))
        test.addCleanup(self.proc.stop)
        self.startup = [self.proc.expect_stderr_line() for _ in STARTUP]
        test.assertEqual(STARTUP, self.startup)
        self.port = support.listening_port(self.proc.pid)
        self.records = []

    def record_of(self, send):
        """Runs send() and returns the one record it caused, parsed."""
        send()
        record = json.loads(self.proc.expect_line())
        self.records.append(record)
        return record

    def from_datagram(self, data, host=support.LOOPBACK):
        """The record of `data` sent from a socket of this test's, whose port comes back
        as its second value."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.bind((host, 0))
            port = sock.getsockname()[1]
            record = self.record_of(lambda: sock.sendto(data, (host, self.port)))
        return record, port


class Records(unittest.TestCase):
    def setUp(self):
        self.harkel = JsonHarkel(self)
        # Every record a test had validates against the schema.
        self.addCleanup(lambda: check_schema(self, self.harkel.records))

    def check_source(self, record, host, port, before, after):
        """Checks the sender and the time of `record` and gives the rest of it."""
        record = dict(record)
        self.assertEqual(host, record.pop("source"))
        if port is None:
            self.assertIsInstance(record.pop("source_port"), int)
        else:
            self.assertEqual(port, record.pop("source_port"))
        received = parse_received(record.pop("received"))
        # A whole microsecond either side: the clock's reading is cut, not rounded.
        self.assertLessEqual(before - 1e-6, received)
        self.assertGreaterEqual(after + 1e-6, received)
        return record

    def test_datagrams_field_by_field(self):
        for label, host, data, expected in datagram_cases():
            with self.subTest(label):
                before = time.time()
                record, port = self.harkel.from_datagram(data, host)
                after = time.time()
                self.assertEqual(expected, self.check_source(record, host, port, before, after))

    SNMPTRAP = [
        # label, snmptrap arguments, record but for the sender and time
        ("net-snmp's SNMPv1 product trap",
         dict(enterprise="." + PRODUCT + ".3", agent="10.0.0.5", generic=6, specific=1,
              varbinds=[("." + PRODUCT + ".3.1.0", "i", 7),
                        ("." + PRODUCT + ".3.2.0", "s", "disk full")]),
         v1_record(PRODUCT + ".3", "10.0.0.5", 6, 1, 100, PRODUCT + ".3.0.1", True,
                   [binding(PRODUCT + ".3.1.0", "INTEGER", 7),
                    binding(PRODUCT + ".3.2.0", "OCTET STRING", "disk full",
                            "6469736b2066756c6c")])),
        ("net-snmp's foreign coldStart, its bindings too",
         dict(enterprise=".1.3.6.1.4.1.311.1", agent="10.1.2.3", generic=0, specific=0,
              uptime=5, varbinds=[(".1.3.6.1.2.1.1.5.0", "s", "host")]),
         v1_record("1.3.6.1.4.1.311.1", "10.1.2.3", 0, 0, 5, "1.3.6.1.6.3.1.1.5.1", False,
                   [binding("1.3.6.1.2.1.1.5.0", "OCTET STRING", "host", "686f7374")])),
        ("net-snmp's wide INTEGER and Counter64 in SNMPv1",
         dict(enterprise="." + PRODUCT + ".3", agent="10.0.0.5", generic=6, specific=3,
              varbinds=[("." + PRODUCT + ".3.1.0", "i", 4294967295),
                        ("." + PRODUCT + ".3.2.0", "C", 123456789012)]),
         v1_record(PRODUCT + ".3", "10.0.0.5", 6, 3, 100, PRODUCT + ".3.0.3", True,
                   [binding(PRODUCT + ".3.1.0", "INTEGER", 4294967295),
                    binding(PRODUCT + ".3.2.0", "Counter64", "123456789012")])),
        ("net-snmp's SNMPv2c trap",
         dict(version="2c", trap_oid="." + PRODUCT + ".3.0.8", uptime=42,
              varbinds=[("." + PRODUCT + ".3.1.0", "u", 6)]),
         {"version": "2c", "pdu": "trap2", "enterprise": PRODUCT + ".3", "agent_address":
          "127.0.0.1", "generic": 6, "specific": 8, "timestamp": 42,
          "trap_oid": PRODUCT + ".3.0.8", "product": True,
          "bindings": [binding(PRODUCT + ".3.1.0", "Gauge", 6)]}),
    ]

    def test_snmptrap_field_by_field(self):
        for label, trap, expected in self.SNMPTRAP:
            with self.subTest(label):
                before = time.time()
                record = self.harkel.record_of(lambda: support.send_trap(self.harkel.port,
                                                                         **trap))  # noqa: B023
                after = time.time()
                self.assertEqual(expected, self.check_source(record, support.LOOPBACK, None,
                                                             before, after))

    def test_informs_acknowledged(self):
        # snmptrap -Ci fails unless harkel answers the inform with its Response.
        for host, agent in hk.Reports.INFORMS:
            with self.subTest(host):
                before = time.time()
                record = self.harkel.record_of(lambda: support.send_trap(  # noqa: B023
                    self.harkel.port, host=host, **hk.Reports.INFORM))  # noqa: B023
                after = time.time()
                self.assertEqual({
                    "version": "2c", "pdu": "inform", "enterprise": PRODUCT + ".3",
                    "agent_address": agent, "generic": 6, "specific": 8, "timestamp": 100,
                    "trap_oid": PRODUCT + ".3.0.8", "product": True,
                    "bindings": [binding(PRODUCT + ".3.1.0", "INTEGER", 7),
                                 binding(PRODUCT + ".3.2.0", "Counter64", "5")]},
                    self.check_source(record, host, None, before, after))

    def test_standard_output_holds_records_alone(self):
        # Traps, malformed datagrams between them, a status request: standard output
        # holds one record per trap and nothing else; standard error the rest.
        traps = [support.v1_trap(specific=n) for n in range(1, 6)]
        support.send_datagrams([traps[0], b"junk", *traps[1:3], hk.RESPONSE, *traps[3:]],
                               self.harkel.port)
        self.harkel.proc.signal(signal.SIGUSR1)
        self.assertTrue(self.harkel.proc.expect_stderr_line().startswith(
            "harkel: dropped on the trap port: "))
        support.wait_for(lambda: self.harkel.proc.pending().count("\n") >= 5)
        self.assertEqual(-signal.SIGTERM, self.harkel.proc.stop())
        lines = self.harkel.proc.rest().splitlines()
        records = [json.loads(line) for line in lines]
        self.assertEqual(list(range(1, 6)), [record["specific"] for record in records])
        self.assertTrue(all(isinstance(r, dict) and r["pdu"] == "trap" for r in records))
        self.harkel.records += records


class FailuresOnStandardError(unittest.TestCase):
    """With --json a start-up failure writes nothing to standard output."""

    def run_to_end(self, registry_args, **env):
        with support.TempDir() as tmp:
            registry = tmp.path("registry.reg")
            if registry_args is not None:
                support.write_registry(registry, **registry_args)
            with support.Process([hk.harkel_path(), "--json"],
                                 env=support.program_env(registry, **env)) as proc:
                status = proc.wait()
                return status, proc.rest(), proc.stderr()

    def test_failures(self):
        held, port = support.hold_udp_port()
        self.addCleanup(held.close)
        cases = [
            ("no communities key", {"communities_key": False}, dict(trap_port=0),
             "  SNMP - cannot find Valid Communities\n" + hk.StartUpFailures.NO_SESSION),
            ("trap port taken", {}, dict(trap_port=port),
             f"{hk.COMMUNITY_LINE}\n{hk.AGENT_LINE}\n"
             + hk.listen_failure_line(f"cannot open the trap port {port}", errno.EADDRINUSE)
             + "error on SnmpMgrTrapListen 42\n"),
            ("bad trap port", {}, dict(trap_port="0x10"),
             f"{hk.COMMUNITY_LINE}\n{hk.AGENT_LINE}\nharkel: PELLAMY_TRAP_PORT is \"0x10\", "
             "not a port number from 0 to 65535\nerror on SnmpMgrTrapListen 42\n"),
        ]
        for label, registry_args, env, stderr in cases:
            with self.subTest(label):
                status, stdout, err = self.run_to_end(registry_args, **env)
                self.assertEqual("", stdout)
                self.assertEqual(stderr, err)
                self.assertEqual(1, status)


class OutputFile(unittest.TestCase):
    """--output FILE: what goes to standard output is appended to FILE, made with its
    folders when missing; standard output itself gets nothing."""

    def setUp(self):
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.registry = support.write_registry(self.tmp.path("registry.reg"))

    def content(self, path):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, *argv):
        proc = support.Process([hk.harkel_path(), *argv],
                               env=support.program_env(self.registry, trap_port=0))
        self.addCleanup(proc.stop)
        return proc

    def test_text_report_appended_across_runs(self):
        path = self.tmp.path("logs/harkel/traps.log")
        expected = ""
        for run in (1, 2):
            proc = self.start("--output", path)
            expected += "\n".join(STARTUP) + "\n"
            support.wait_for(lambda: self.content(path) == expected)  # noqa: B023
            self.assertEqual(expected, self.content(path))
            port = support.listening_port(proc.pid)
            support.send_trap(port, **hk.OutputReachesItsReader.PRODUCT_TRAP)
            report = [hk.OutputReachesItsReader.REPORT[0], *hk.OutputReachesItsReader.REPORT[1:]]
            expected += "\n".join(report) + "\n"
            support.wait_for(lambda: self.content(path) == expected)  # noqa: B023
            self.assertEqual(expected, self.content(path), f"run {run}")
            self.assertEqual(-signal.SIGTERM, proc.stop())
            self.assertEqual("", proc.rest())
            self.assertEqual("", proc.stderr())

    def test_records_to_the_file_and_start_up_lines_to_standard_error(self):
        path = self.tmp.path("records/traps.json")
        proc = self.start("--json", f"--output={path}")
        self.assertEqual(STARTUP, [proc.expect_stderr_line() for _ in STARTUP])
        port = support.listening_port(proc.pid)
        support.send_datagram(support.v1_trap(specific=11), port)
        support.wait_for(lambda: self.content(path).endswith("\n"))
        record = json.loads(self.content(path))
        self.assertEqual(11, record["specific"])
        self.assertEqual(-signal.SIGTERM, proc.stop())
        self.assertEqual("", proc.rest())
        check_schema(self, [record])

    def test_file_that_cannot_be_had(self):
        blocker = self.tmp.path("a-file")
        with open(blocker, "w", encoding="utf-8") as f:
            f.write("not a folder\n")
        cases = [
            ("a folder through a file", blocker + "/traps.log", 1,
             f"harkel: cannot open {blocker}/traps.log for output: Not a directory (20)\n"),
            ("a full disk", "/dev/full", 1,
             "harkel: cannot write to /dev/full: No space left on device (28)\n"),
        ]
        for label, path, status, stderr in cases:
            with self.subTest(label):
                proc = self.start("--output", path)
                self.assertEqual(status, proc.wait())
                self.assertEqual("", proc.rest())
                self.assertEqual(stderr, proc.stderr())


if __name__ == "__main__":
    support.main()
