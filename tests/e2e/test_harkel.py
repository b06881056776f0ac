"""harkel end to end: the built program against net-snmp's snmptrap and hand-made
datagrams, all on the loopback address."""

import errno
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import unittest

import support

LISTENING = "harkel: listening for traps..."
COMMUNITY_LINE = "  SNMP - Community name is ********"
AGENT_LINE = "  SNMP - Agent  name is localhost"
PRODUCT = ".1.3.6.1.4.1.121"
# A build with sanitizers (PELLAMY_SANITIZE, from CMake), whose runtime opens files of its
# own while it checks.
SANITIZED = bool(os.environ.get("PELLAMY_SANITIZE"))
SENTINEL_ENTERPRISE = ".1.3.6.1.2.1.9999"  # outside the enterprises arc: foreign however it is read
SENTINEL_AGENT = "127.0.0.2"
# A well-formed SNMPv1 message that is not a trap: an empty GetResponse.
RESPONSE = support.ber(0x30, support.ber_integer(0) + support.ber(0x04, b"public")
                       + support.ber(0xA2, support.ber_integer(1) + support.ber_integer(0)
                                     + support.ber_integer(0) + support.ber(0x30, b"")))


def v1_trap_numbered(version, generic, specific):
    """A product trap from 10.0.0.5 without variables whose header numbers are the
    encoded INTEGERs given: an agent may write them in more octets than they need."""
    pdu = (support.ber_oid(PRODUCT[1:] + ".3") + support.ber(0x40, bytes([10, 0, 0, 5]))
           + generic + specific + support.ber_unsigned(100, 0x43) + support.ber(0x30, b""))
    return support.ber(0x30, version + support.ber(0x04, b"public") + support.ber(0xA4, pdu))


def integer_octets(hex_octets):
    """An INTEGER element of exactly these content octets."""
    return support.ber(0x02, bytes.fromhex(hex_octets))


def harkel_path():
    return support.program_path("HARKEL")


def listen_failure_line(what, code):
    """harkel's line on standard error when the trap socket cannot be had."""
    return f"harkel: {what}: {os.strerror(code)} ({code})\n"


def free_privileged_port():
    """A UDP port below 1024 that was free on every address a moment ago; None when
    none of those tried is."""
    for port in random.sample(range(600, 1024), 60):
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sock:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                sock.bind(("::", port))
            return port
        except OSError:
            continue
    return None


def trap_line(generic, specific, address, own):
    marker = " <<< PELLAMY TRAP" if own else " (foreign enterprise)"
    return f"harkel: trap generic={generic} specific={specific} from ({address}) {marker}"


class Harkel:
    """A running harkel on a trap port of its own, past its start-up lines."""

    def __init__(self, test, community="public", argv=()):
        self.tmp = support.TempDir()
        test.addCleanup(self.tmp.cleanup)
        registry = support.write_registry(self.tmp.path("registry.reg"), community)
        env = support.program_env(registry, trap_port=0)
        self._take(test, support.Process([harkel_path(), *argv], env=env))

    def _take(self, test, proc):
        """Takes over `proc`, a harkel just started with PELLAMY_TRAP_PORT=0, and reads
        its start-up lines; the system picks the trap port, and the one UDP socket the
        process has bound tells which."""
        self.proc = proc
        test.addCleanup(proc.stop)
        self.startup = proc.expect_lines(3)
        self.stalled = None  # what lines_of last waited for in vain
        self.port = None
        if self.startup[-1] == LISTENING:
            self.port = support.listening_port(proc.pid)
        self.sentinels = 0

    def lines_of(self, send, limit=100):
        """Runs send(), then sends a foreign sentinel trap, and returns every line that
        harkel printed before the sentinel's line: exactly what send() caused. Once a
        sentinel has not come, what harkel prints no longer lines up with what was sent,
        and every later call fails at once."""
        if self.stalled:
            raise AssertionError(f"harkel's output stopped at an earlier step: {self.stalled}")
        send()
        self.sentinels += 1
        support.send_trap(self.port, enterprise=SENTINEL_ENTERPRISE, agent=SENTINEL_AGENT,
                          generic=6, specific=self.sentinels)
        sentinel = trap_line(6, self.sentinels, SENTINEL_AGENT, own=False)
        lines = []
        for _ in range(limit):
            try:
                line = self.proc.expect_line()
            except AssertionError as error:
                self.stalled = f"no sentinel {self.sentinels} ({error})"
                raise
            if line == sentinel:
                return lines
            lines.append(line)
        raise AssertionError(f"no sentinel line after {limit} lines: {lines!r}")


class StartUp(unittest.TestCase):
    CASES = [
        # label, community, arguments, community line
        ("a community", "s3cret-word", (), COMMUNITY_LINE),
        ("an empty community", "", (), "  SNMP - Community name is "),
        ("the end of the options, and none", "public", ("--",), COMMUNITY_LINE),
    ]

    def test_startup_lines(self):
        for label, community, argv, community_line in self.CASES:
            with self.subTest(label):
                harkel = Harkel(self, community=community, argv=argv)
                self.assertEqual([community_line, AGENT_LINE, LISTENING], harkel.startup)
                self.assertEqual("", harkel.proc.pending())
                self.assertTrue(harkel.proc.running())
                harkel.proc.stop()

    def test_community_is_never_printed(self):
        harkel = Harkel(self, community="s3cret-word")
        harkel.lines_of(lambda: support.send_trap(harkel.port))
        self.assertEqual(-signal.SIGTERM, harkel.proc.stop())
        self.assertNotIn("s3cret", harkel.proc.rest())
        self.assertNotIn("s3cret", "\n".join(harkel.startup))


class StartUpFailures(unittest.TestCase):
    NO_SESSION = "ERROR - cannot connect to SNMP Manager !!\n\n"
    NO_VALUE = "  SNMP - cannot find any Communities\n" + NO_SESSION
    UNREADABLE = "harkel: value \"1\" of ValidCommunities cannot be read: "
    # A registry file whose value "1" is the line given.
    VALUE_LINE = ("Windows Registry Editor Version 5.00\r\n\r\n[" + support.COMMUNITIES_KEY
                  + "]\r\n{}\r\n")
    CASES = [
        # label, write_registry arguments (a str: the file's text; None: no file at all),
        # expected output, expected standard error
        ("no communities key", {"communities_key": False},
         "  SNMP - cannot find Valid Communities\n" + NO_SESSION, ""),
        ("no registry file", None, "  SNMP - cannot find Valid Communities\n" + NO_SESSION, ""),
        ("no value 1, only 2", {"community": None, "community_values": {"2": "public"}},
         NO_VALUE, ""),
        ("no value 1, no community with rights",
         {"community": None, "community_values": {"text": "public", "none": 1, "odd": 12}},
         NO_VALUE, ""),
        # A value "1" that is there but cannot be read is told of on standard error.
        ("a community of 512 characters", {"community": "c" * 512}, NO_VALUE,
         UNREADABLE + "it is longer than the 511 characters a community may have\n"),
        ("an escape the file does not take", VALUE_LINE.format(r'"1"="pub\lic"'), NO_VALUE,
         UNREADABLE + "its text has an escape other than \\\\ and \\\"\n"),
        ("no closing quote", VALUE_LINE.format('"1"="public'), NO_VALUE,
         UNREADABLE + "its text has no closing quote\n"),
        ("text after the closing quote", VALUE_LINE.format('"1"="pub"lic"'), NO_VALUE,
         UNREADABLE + "its data is not a quoted text, dword: or hex: followed by nothing but "
         "a comment\n"),
    ]

    def run_to_end(self, registry, trap_port):
        env = support.program_env(registry, trap_port=trap_port)
        with support.Process([harkel_path()], env=env) as proc:
            status = proc.wait()
            return status, proc.rest(), proc.stderr()

    def test_no_session(self):
        for label, registry_args, expected, errors in self.CASES:
            with self.subTest(label), support.TempDir() as tmp:
                registry = tmp.path("registry.reg")
                if isinstance(registry_args, str):
                    with open(registry, "w", encoding="utf-8", newline="") as out:
                        out.write(registry_args)
                elif registry_args is not None:
                    support.write_registry(registry, **registry_args)
                status, output, stderr = self.run_to_end(registry, 0)
                self.assertEqual(expected, output)
                self.assertEqual(errors, stderr)
                self.assertGreater(status, 0)

    # Why the trap socket could not be had, on standard error beside the 42 line. Each
    # starter gives (argv prefix, trap port, extra environment, Popen options, the line).
    def port_taken(self):
        held, port = support.hold_udp_port()
        self.addCleanup(held.close)
        return (), port, {}, {}, listen_failure_line(f"cannot open the trap port {port}",
                                                     errno.EADDRINUSE)

    def port_not_permitted(self):
        # root without any capability: a port below 1024 is not for it.
        support.require(self, os.geteuid() == 0 and shutil.which("setpriv"),
                        "needs root and setpriv (util-linux) to drop the capabilities")
        port = free_privileged_port()
        support.require(self, port is not None, "no free UDP port below 1024")
        wrap = ("setpriv", "--inh-caps=-all", "--bounding-set=-all")
        return wrap, port, {}, {}, listen_failure_line(f"cannot open the trap port {port}",
                                                       errno.EACCES)

    def too_many_open_files(self):
        # The standard streams and the session's socket, and no room for another. Not in
        # a sanitized build, whose checks need descriptors of their own as they go.
        if SANITIZED:
            return None

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        return (), 0, {}, {"preexec_fn": limited}, listen_failure_line(
            "cannot open the trap port 0", errno.EMFILE)

    def port_setting(self):
        return (), "16two", {}, {}, (
            'harkel: PELLAMY_TRAP_PORT is "16two", not a port number from 0 to 65535\n')

    def passed_pipe(self):
        # A service manager passes descriptor 3, which here is a pipe, not a UDP socket.
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        return support.WITH_LISTEN_PID, 0, {"LISTEN_FDS": "1"}, support.passing(reader), (
            listen_failure_line("descriptor 3 passed by the service manager is not a UDP "
                                "socket", errno.ENOTSOCK))

    LISTEN_FAILURES = [
        ("the port taken", port_taken),
        ("a port below 1024 without the privilege", port_not_permitted),
        ("too many open files", too_many_open_files),
        ("PELLAMY_TRAP_PORT not a port", port_setting),
        ("a passed descriptor that is not a UDP socket", passed_pipe),
    ]

    def test_trap_socket_not_had(self):
        for label, starter in self.LISTEN_FAILURES:
            with self.subTest(label), support.TempDir() as tmp:
                case = starter(self)
                if case is None:
                    print(f"\n{label}: left out in this build", file=sys.stderr)
                    continue
                wrap, port, extra, options, why = case
                registry = support.write_registry(tmp.path("registry.reg"))
                env = support.program_env(registry, trap_port=port, **extra)
                result = subprocess.run([*wrap, harkel_path()], env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=support.EXIT_TIMEOUT,
                                        **options)
                self.assertEqual(f"{COMMUNITY_LINE}\n{AGENT_LINE}\nerror on SnmpMgrTrapListen 42\n",
                                 result.stdout.decode())
                self.assertEqual(why, result.stderr.decode())
                self.assertEqual(1, result.returncode)


class Reports(unittest.TestCase):
    def setUp(self):
        self.harkel = Harkel(self)
        self.assertEqual(LISTENING, self.harkel.startup[-1])

    def report(self, **trap):
        return self.harkel.lines_of(lambda: support.send_trap(self.harkel.port, **trap))

    def test_product_trap(self):
        lines = self.report(enterprise=PRODUCT + ".3", agent="10.0.0.5", generic=6,
                            specific=1, varbinds=[(PRODUCT + ".3.1.0", "i", 7),
                                                  (PRODUCT + ".3.2.0", "s", "disk full")])
        self.assertEqual([
            "harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP",
            ".1.0 = INTEGER - 7",
            ".2.0 = OCTET STRING - disk full",
        ], lines)

    # Each trap carries one product variable, so that a trap taken for the product's
    # shows it and one taken for foreign does not.
    ENTERPRISES = [
        # label, enterprise, own
        ("the prefix exactly", PRODUCT, True),
        ("deeper under the prefix", PRODUCT + ".3.2", True),
        ("1210 shares the digits only", ".1.3.6.1.4.1.1210", False),
        ("six sub-identifiers", ".1.3.6.1.4.1", False),
        ("the next enterprise", ".1.3.6.1.4.1.122", False),
        ("another vendor", ".1.3.6.1.4.1.311.1", False),
    ]

    def test_enterprise_boundaries(self):
        for label, enterprise, own in self.ENTERPRISES:
            with self.subTest(label):
                lines = self.report(enterprise=enterprise, agent="10.1.2.3", generic=6,
                                    specific=12, varbinds=[(PRODUCT + ".3.1.0", "i", 7)])
                expected = [trap_line(6, 12, "10.1.2.3", own)]
                if own:
                    expected.append(".1.0 = INTEGER - 7")
                self.assertEqual(expected, lines)

    def test_only_the_trap_line(self):
        cases = [
            ("foreign trap with variables",
             dict(enterprise=".1.3.6.1.4.1.311.1", agent="10.1.2.3", generic=0, specific=0,
                  varbinds=[(PRODUCT + ".3.1.0", "i", 7), (".1.3.6.1.2.1.1.5.0", "s", "x")]),
             trap_line(0, 0, "10.1.2.3", own=False)),
            ("product trap without variables",
             dict(enterprise=PRODUCT + ".4", agent="10.0.0.5", generic=6, specific=12),
             trap_line(6, 12, "10.0.0.5", own=True)),
        ]
        for label, trap, line in cases:
            with self.subTest(label):
                self.assertEqual([line], self.report(**trap))

    def test_value_renderings(self):
        bindings = [
            # (name, snmptrap type, value), line
            ((PRODUCT + ".3.1.0", "i", -42), ".1.0 = INTEGER - -42"),
            ((PRODUCT + ".3.2.0", "s", "a\tb"), ".2.0 = OCTET STRING - a<0x9>b"),
            ((PRODUCT + ".3.3.0", "x", "00ff41"), ".3.0 = OCTET STRING - <0x0><0xff>A"),
            ((PRODUCT + ".3.4.0", "s", ""), ".4.0 = OCTET STRING - "),
            ((PRODUCT + ".3.5.0", "o", ".1.3.6.1.2.1.1"),
             ".5.0 = OBJECT IDENTIFIER - .1.3.6.1.2.1.1"),
            ((PRODUCT + ".3.6.0", "a", "10.0.0.1"), ".6.0 = IpAddress - 10.0.0.1 "),
            ((PRODUCT + ".3.7.0", "c", 4294967295), ".7.0 = Counter - 4294967295"),
            ((PRODUCT + ".3.8.0", "u", 6), ".8.0 = Guage - 6"),
            ((PRODUCT + ".3.9.0", "t", 123456), ".9.0 = TimeTicks - 123456"),
            ((PRODUCT + ".2.10.0", "i", 1), ".10.0 = INTEGER - 1"),
            ((PRODUCT + ".1.2345", "i", 2), ".2345 = INTEGER - 2"),
        ]
        lines = self.report(enterprise=PRODUCT + ".3", agent="10.0.0.5", generic=6,
                            specific=2, varbinds=[b for b, _ in bindings])
        self.assertEqual([trap_line(6, 2, "10.0.0.5", own=True)] + [l for _, l in bindings],
                         lines)

    def test_burst_reported_in_order(self):
        count = 25
        datagrams = [support.v1_trap(enterprise="1.3.6.1.4.1.121.3", agent="10.0.0.5",
                                     generic=6, specific=n) for n in range(1, count + 1)]
        lines = self.harkel.lines_of(
            lambda: support.send_datagrams(datagrams, self.harkel.port))
        self.assertEqual([trap_line(6, n, "10.0.0.5", own=True)
                          for n in range(1, count + 1)], lines)

    def test_traps_from_snmptrap_back_to_back(self):
        def send():
            for n in range(1, 6):
                support.send_trap(self.harkel.port, enterprise=".1.3.6.1.4.1.311.2",
                                  agent="10.9.8.7", generic=6, specific=100 + n)
        self.assertEqual([trap_line(6, 100 + n, "10.9.8.7", own=False) for n in range(1, 6)],
                         self.harkel.lines_of(send))

    V2C = [
        # label, trap OID, variables, lines
        ("product trap, enterprise.0.specific", PRODUCT + ".3.0.7",
         [(PRODUCT + ".3.1.0", "i", 7)],
         [trap_line(6, 7, "127.0.0.1", own=True), ".1.0 = INTEGER - 7"]),
        ("product trap without the 0 arc", PRODUCT + ".5.9", [],
         [trap_line(6, 9, "127.0.0.1", own=True)]),
        ("foreign trap with snmpTrapAddress.0", ".1.3.6.1.4.1.311.1.0.3",
         [(".1.3.6.1.6.3.18.1.3.0", "a", "10.0.0.9"), (PRODUCT + ".3.1.0", "i", 7)],
         [trap_line(6, 3, "10.0.0.9", own=False)]),
        ("coldStart", ".1.3.6.1.6.3.1.1.5.1", [],
         [trap_line(0, 0, "127.0.0.1", own=False)]),
        ("specific number past 2^31, unsigned", PRODUCT + ".0.4294967295", [],
         [trap_line(6, 4294967295, "127.0.0.1", own=True)]),
    ]

    def test_v2c_traps_translated(self):
        for label, trap_oid, varbinds, expected in self.V2C:
            with self.subTest(label):
                self.assertEqual(expected, self.report(version="2c", trap_oid=trap_oid,
                                                       varbinds=varbinds))

    # One product trap per row with one odd binding, as agents in the field send them,
    # and its rendering: each trap is shown, and so is the trap after it.
    ODD_BINDINGS = [
        # label, encoded value, rendering
        ("NsapAddress (0x45)", support.ber(0x45, b"\x47\x00\x05"), "Invalid Type"),
        ("Counter64 (0x46)", support.ber_integer(123456789012, 0x46), "Invalid Type"),
        ("UInteger32 (0x47)", support.ber_integer(7, 0x47), "Invalid Type"),
        ("context tag 0x80", support.ber(0x80, b""), "Invalid Type"),
        ("IpAddress of 0 octets", support.ber(0x40, b""), "IpAddress - ?.?.?.? "),
        ("IpAddress of 3 octets", support.ber(0x40, bytes([10, 0, 5])), "IpAddress - 10.0.5.? "),
        ("IpAddress of 5 octets", support.ber(0x40, bytes([10, 0, 0, 5, 9])),
         "IpAddress - 10.0.0.5 "),
        ("IpAddress of 16 octets", support.ber(0x40, bytes.fromhex("20010db8" + "00" * 11 + "01")),
         "IpAddress - 32.1.13.184 "),
        ("OCTET STRING of 0 octets", support.ber(0x04, b""), "OCTET STRING - "),
        ("Opaque of 0 octets", support.ber(0x44, b""), "Opaque - "),
        ("INTEGER of 5 octets", support.ber(0x02, bytes.fromhex("00ffffffff")),
         "INTEGER - 4294967295"),
        ("INTEGER of 9 octets", support.ber(0x02, bytes.fromhex("ff" + "00" * 8)),
         "INTEGER - 0xff0000000000000000"),
        ("OBJECT IDENTIFIER of 0 octets", support.ber(0x06, b""), "OBJECT IDENTIFIER - "),
        ("Counter of 5 octets", support.ber(0x41, bytes.fromhex("0100000000")),
         "Counter - 4294967296"),
        ("Gauge of 6 octets", support.ber(0x42, bytes.fromhex("00ffffffffff")),
         "Guage - 1099511627775"),
        ("TimeTicks of 9 octets", support.ber(0x43, bytes.fromhex("ff" * 9)),
         "TimeTicks - 0xffffffffffffffffff"),
    ]

    def test_odd_bindings_each_shown(self):
        check_odd_bindings(self, self.harkel)

    def test_agent_address_of_any_length(self):
        cases = [
            # label, agent-addr octets, as the trap line shows them
            ("none", b"", "?.?.?.?"),
            ("three", bytes([10, 0, 5]), "10.0.5.?"),
            ("five", bytes([10, 0, 0, 5, 9]), "10.0.0.5"),
            ("sixteen", bytes.fromhex("20010db8" + "00" * 11 + "01"), "32.1.13.184"),
        ]
        for label, address, shown in cases:
            with self.subTest(label):
                trap = support.v1_trap(agent=address, specific=4)
                self.assertEqual(
                    [trap_line(6, 4, shown, own=True)],
                    self.harkel.lines_of(
                        lambda: support.send_datagram(trap, self.harkel.port)))  # noqa: B023

    # The header's numbers as the datagram spells them: version, generic-trap and
    # specific-trap in more octets than they need, a specific-trap of 2^31 and up in the
    # five octets it takes.
    TRAP_NUMBERS = [
        # label, version, generic-trap, specific-trap, generic and specific shown
        ("specific-trap 2^32 - 1 in five octets", "00", "06", "00ffffffff", 6, 4294967295),
        ("specific-trap 2^31 in five octets", "00", "06", "0080000000", 6, 2147483648),
        ("every number padded", "000000", "00000006", "0000000001", 6, 1),
        ("-1 padded is -1, shown unsigned", "00", "06", "ffffffffff", 6, 4294967295),
    ]

    def test_trap_numbers(self):
        for label, version, generic, specific, shown_generic, shown_specific in self.TRAP_NUMBERS:
            with self.subTest(label):
                trap = v1_trap_numbered(integer_octets(version), integer_octets(generic),
                                        integer_octets(specific))
                self.assertEqual(
                    [trap_line(shown_generic, shown_specific, "10.0.0.5", own=True)],
                    self.harkel.lines_of(
                        lambda: support.send_datagram(trap, self.harkel.port)))  # noqa: B023

    def test_snmptrap_wide_integer_and_counter64(self):
        # net-snmp writes 4294967295 as an INTEGER of five octets, and sends Counter64
        # inside an SNMPv1 trap.
        lines = self.report(enterprise=PRODUCT + ".3", agent="10.0.0.5", generic=6, specific=3,
                            varbinds=[(PRODUCT + ".3.1.0", "i", 4294967295),
                                      (PRODUCT + ".3.2.0", "C", 123456789012),
                                      (PRODUCT + ".3.3.0", "i", -2147483648)])
        self.assertEqual([trap_line(6, 3, "10.0.0.5", own=True), ".1.0 = INTEGER - 4294967295",
                          ".2.0 = Invalid Type", ".3.0 = INTEGER - -2147483648"], lines)

    # An inform from snmptrap -Ci over each family: the host it is sent to, the agent
    # address the trap line shows.
    INFORMS = [("127.0.0.1", "127.0.0.1"), ("::1", "0.0.0.0")]
    INFORM = dict(version="2c", trap_oid=PRODUCT + ".3.0.8", inform=True,
                  varbinds=[(PRODUCT + ".3.1.0", "i", 7), (PRODUCT + ".3.2.0", "C", 5)])

    @staticmethod
    def inform_report(address):
        return [trap_line(6, 8, address, own=True), ".1.0 = INTEGER - 7"]

    def test_inform_acknowledged_and_shown(self):
        # snmptrap -Ci fails unless harkel answers the inform with its Response.
        for host, address in self.INFORMS:
            with self.subTest(host):
                self.assertEqual(self.inform_report(address),
                                 self.report(host=host, **self.INFORM))

    def test_malformed_datagrams_between_traps(self):
        good = support.v1_trap(specific=1, varbinds=[
            ("1.3.6.1.4.1.121.3.1.0", support.ber_integer(7))])
        malformed = [
            b"",
            b"\x00",
            b"not a trap at all",
            good[: len(good) // 2],
            good[:-1],
            bytes([good[0], good[1] + 1]) + good[2:],  # claims a byte more than it has
            good + b"\x00",  # a byte after the message
            b"\x30\x80" + good[2:] + b"\x00\x00",  # indefinite length
            b"\x30\x84\xff\xff\xff\xff" + good[2:],  # length far past the datagram
            b"\x30" * 60000,
            # a value constructed where a primitive belongs
            support.v1_trap(specific=97, varbinds=[
                ("1.3.6.1.4.1.121.3.1.0", support.ber(0x22, support.ber_integer(7)))]),
            support.v1_trap(enterprise="1.3.6.1.4.1.1099511627776", specific=98),
            # header numbers that do not fit their fields, however they are read
            v1_trap_numbered(integer_octets("00"), integer_octets("06"),
                             integer_octets("0100000000")),
            v1_trap_numbered(integer_octets("00"), integer_octets("0080000000"),
                             integer_octets("01")),
            v1_trap_numbered(integer_octets("0100000000"), integer_octets("06"),
                             integer_octets("01")),
            RESPONSE,  # a well-formed message that is not a trap
        ]
        before = support.v1_trap(agent="10.0.0.1", specific=1)
        after = support.v1_trap(agent="10.0.0.2", specific=2)

        def send():
            support.send_datagram(before, self.harkel.port)
            for data in malformed:
                support.send_datagram(data, self.harkel.port)
            support.send_datagram(after, self.harkel.port)

        self.assertEqual([trap_line(6, 1, "10.0.0.1", own=True),
                          trap_line(6, 2, "10.0.0.2", own=True)], self.harkel.lines_of(send))
        self.assertTrue(self.harkel.proc.running())


# The line of a status request: what the trap port dropped, by kind.
DROP_COUNTS_LINE = ("harkel: dropped on the trap port: {malformed} malformed, {not_trap} not a "
                    "trap, {version} other version, 0 truncated, 0 queue full, 0 out of memory")


def dropped_datagrams():
    """Three malformed datagrams, a response, an SNMPv3 request, and a good trap after
    them."""
    # An SNMPv3 GetRequest (noAuthNoPriv), as snmpget -v 3 sends it.
    v3 = bytes.fromhex(
        "3049020103301102044e5a0b6f020300ffe30401040201030410300e04000201000201000400040004"
        "00301f04000400a019020101020100020100300e300c06082b060104017901000500")
    good = support.v1_trap(specific=1)
    return [b"junk", good[:-1], good + b"\x00", RESPONSE, v3, good]


def check_drop_counts(test, harkel, request):
    """`request` asks the running `harkel` (a Harkel) for its status: the counts before
    any drop, after the datagrams of dropped_datagrams(), and after one more."""
    request()
    test.assertEqual(DROP_COUNTS_LINE.format(malformed=0, not_trap=0, version=0),
                     harkel.proc.expect_stderr_line())
    lines = harkel.lines_of(lambda: support.send_datagrams(dropped_datagrams(), harkel.port))
    test.assertEqual([trap_line(6, 1, "10.0.0.5", own=True)], lines)
    request()
    test.assertEqual(DROP_COUNTS_LINE.format(malformed=3, not_trap=1, version=1),
                     harkel.proc.expect_stderr_line())
    # Once more, after another drop: the counts only grow.
    harkel.lines_of(lambda: support.send_datagram(b"\x30\x00", harkel.port))
    request()
    test.assertEqual(DROP_COUNTS_LINE.format(malformed=4, not_trap=1, version=1),
                     harkel.proc.expect_stderr_line())
    test.assertTrue(harkel.proc.running())


def check_odd_bindings(test, harkel):
    """The rows of Reports.ODD_BINDINGS through the running `harkel` (a Harkel), each in a
    product trap followed by a plain one: both are shown."""
    after = support.v1_trap(specific=2, varbinds=[
        (PRODUCT[1:] + ".3.2.0", support.ber(0x04, b"after"))])
    for label, value, rendering in Reports.ODD_BINDINGS:
        with test.subTest(label):
            odd = support.v1_trap(specific=1, varbinds=[(PRODUCT[1:] + ".3.1.0", value)])
            lines = harkel.lines_of(
                lambda: support.send_datagrams([odd, after], harkel.port))  # noqa: B023
            test.assertEqual([trap_line(6, 1, "10.0.0.5", own=True), ".1.0 = " + rendering,
                              trap_line(6, 2, "10.0.0.5", own=True),
                              ".2.0 = OCTET STRING - after"], lines)


class DropCounts(unittest.TestCase):
    """What the trap port drops is counted by kind; SIGUSR1 has harkel write the counts as
    one line on standard error, standard output staying as it was."""

    def test_counts_on_sigusr1(self):
        harkel = Harkel(self)
        check_drop_counts(self, harkel, lambda: harkel.proc.signal(signal.SIGUSR1))
        self.assertEqual(-signal.SIGTERM, harkel.proc.stop())
        self.assertEqual("", harkel.proc.rest())  # nothing of it on standard output


class OutputReachesItsReader(unittest.TestCase):
    PRODUCT_TRAP = dict(enterprise=PRODUCT + ".3", agent="10.0.0.5", generic=6, specific=1,
                        varbinds=[(PRODUCT + ".3.1.0", "i", 7),
                                  (PRODUCT + ".3.2.0", "s", "disk full")])
    REPORT = [
        "harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP",
        ".1.0 = INTEGER - 7",
        ".2.0 = OCTET STRING - disk full",
    ]

    def test_pipe_shows_each_trap_while_running(self):
        harkel = Harkel(self)
        for _ in range(2):
            support.send_trap(harkel.port, **self.PRODUCT_TRAP)
            self.assertEqual(self.REPORT, harkel.proc.expect_lines(3))
            self.assertTrue(harkel.proc.running())
        self.assertEqual(-signal.SIGTERM, harkel.proc.stop())
        self.assertEqual("", harkel.proc.rest())

    def test_file_holds_every_trap_when_stopped(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        registry = support.write_registry(tmp.path("registry.reg"))
        out_path = tmp.path("out.txt")

        def content():
            with open(out_path, encoding="utf-8") as f:
                return f.read()

        with open(out_path, "w") as out:
            proc = subprocess.Popen([harkel_path()], env=support.program_env(registry, 0),
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(support.KILL_TIMEOUT)
        self.addCleanup(stop)

        startup = f"{COMMUNITY_LINE}\n{AGENT_LINE}\n{LISTENING}\n"
        support.wait_for(lambda: content() == startup)
        self.assertEqual(startup, content())
        port = support.listening_port(proc.pid)
        expected = startup
        for specific in (1, 2):
            support.send_trap(port, **dict(self.PRODUCT_TRAP, specific=specific))
            report = [self.REPORT[0].replace("specific=1", f"specific={specific}"),
                      *self.REPORT[1:]]
            expected += "\n".join(report) + "\n"
            support.wait_for(lambda: content() == expected)  # noqa: B023
            self.assertEqual(expected, content())
        os.kill(proc.pid, signal.SIGTERM)
        self.assertEqual(-signal.SIGTERM, proc.wait(support.EXIT_TIMEOUT))
        self.assertEqual(expected, content())


if __name__ == "__main__":
    support.main()
