"""The product agent simulator: its handler spoken to over the pass_persist protocol, and
snmpd with the handler driven by net-snmp's snmpwalk and snmpset, traps caught on a
loopback socket."""

import math
import os
import socket
import subprocess
import time
import unittest

from simulator import (ALERT_CODE, ALERT_LEVEL, ALERT_SOURCE, ALERT_TEXT, PREFIX, SCRIPT,
                       TRAP_ENTERPRISE, TrapListener, run_snmp, snmp_env, start_simulator)
import support
from support import LOOPBACK, Process, TempDir, free_udp_port, hold_udp_port

HANDLER = os.environ.get("PELLAMY_AGENT_HANDLER", "")

# snmpwalk -On of the fixed subtree, the alert variables at their initial values.
FIXED_WALK = [
    ".1.3.6.1.4.1.121.1.1.0 = INTEGER: 42",
    ".1.3.6.1.4.1.121.1.2.0 = INTEGER: -17",
    '.1.3.6.1.4.1.121.1.3.0 = STRING: "Pellamy agent simulator"',
    ".1.3.6.1.4.1.121.1.4.0 = Hex-STRING: 41 09 42 E9",
    ".1.3.6.1.4.1.121.1.5.0 = OID: .1.3.6.1.4.1.121.2",
    ".1.3.6.1.4.1.121.1.6.0 = IpAddress: 10.1.2.3",
    ".1.3.6.1.4.1.121.1.7.0 = Counter32: 4000000000",
    ".1.3.6.1.4.1.121.1.8.0 = Gauge32: 1234567",
    ".1.3.6.1.4.1.121.1.9.0 = Timeticks: (8640000) 1 day, 0:00:00.00",
    ".1.3.6.1.4.1.121.1.10.0 = OPAQUE: 00 FF",
    '.1.3.6.1.4.1.121.1.11.0 = ""',
]
INITIAL_ALERT = [
    ".1.3.6.1.4.1.121.2.7.0 = INTEGER: 0",
    '.1.3.6.1.4.1.121.2.8.0 = STRING: "none"',
    '.1.3.6.1.4.1.121.2.9.0 = STRING: "no alert raised"',
    ".1.3.6.1.4.1.121.2.10.0 = INTEGER: 0",
]

SOURCE = "TEST SOURCE"
TEXT = "This is a simulation of a red alert trap"


def alert_request(level=2, code=("i", "1111"), source=("s", SOURCE), text=("s", TEXT)):
    """snmpset arguments of the four alert variables, in the test console's order."""
    return [ALERT_CODE, *code, ALERT_SOURCE, *source, ALERT_TEXT, *text,
            ALERT_LEVEL, "i", str(level)]


def walk(sim):
    result = run_snmp(sim.workdir, "snmpwalk", "-v1", "-c", sim.community, "-r1", "-t2", "-On",
                      sim.address, PREFIX)
    if result.returncode != 0:
        raise AssertionError(f"snmpwalk failed: {result.stderr}\nlog: {sim.log()}")
    return [line.rstrip() for line in result.stdout.splitlines()]


def snmpset(sim, bindings):
    return run_snmp(sim.workdir, "snmpset", "-v1", "-c", sim.community, "-r1", "-t2", "-On",
                    sim.address, *bindings)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def children(pid):
    """The process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def require_handler(test):
    if not HANDLER or not os.path.exists(HANDLER):
        test.fail(f"PELLAMY_AGENT_HANDLER does not name the built handler: {HANDLER!r}")


class HandlerProtocolTest(unittest.TestCase):
    """The handler alone, fed the lines snmpd would write."""

    def setUp(self):
        require_handler(self)
        self.traps = TrapListener()
        self.addCleanup(self.traps.close)
        self.spawned = time.monotonic()
        self.handler = Process([HANDLER, "--trap-port", str(self.traps.port), "--extra", "8"],
                               stdin=True)
        self.addCleanup(self.handler.stop)

    def ask(self, *lines, answer_lines=1):
        self.handler.write("".join(line + "\n" for line in lines))
        return self.handler.expect_lines(answer_lines)

    def get(self, command, oid):
        first = self.ask(command, oid)[0]
        if first == "NONE":
            return None
        return [first, *self.handler.expect_lines(2)]

    def set(self, oid, value):
        # snmpd checks a binding with a get before it hands over the set, and ends the
        # set with an empty line.
        self.get("get", oid)
        return self.ask("set", oid, value, "")[0]

    def test_ping(self):
        self.assertEqual(self.ask("PING"), ["PONG"])

    def test_get_and_getnext(self):
        p = "." + PREFIX
        cases = [
            ("getnext", p, [p + ".1.1.0", "integer", "42"]),
            ("getnext", "1.3.6.1.4.1.121", [p + ".1.1.0", "integer", "42"]),
            ("getnext", ".1.3.6.1.4.1.120.99", [p + ".1.1.0", "integer", "42"]),
            ("getnext", p + ".1.1.0", [p + ".1.2.0", "integer", "-17"]),
            ("getnext", p + ".1.4", [p + ".1.4.0", "octet", "41 09 42 e9"]),
            ("getnext", p + ".1.9.0", [p + ".1.10.0", "opaque", "00 ff"]),
            ("getnext", p + ".1.11.0", [p + ".2.7.0", "integer", "0"]),
            ("getnext", p + ".2.10.0", [p + ".9.1.0", "integer", "1"]),
            ("getnext", p + ".9.7.0", [p + ".9.8.0", "integer", "8"]),
            ("getnext", p + ".9.8.0", None),
            ("getnext", ".1.3.6.1.4.1.122", None),
            ("get", p + ".1.3.0", [p + ".1.3.0", "string", "Pellamy agent simulator"]),
            ("get", p + ".1.5.0", [p + ".1.5.0", "objectid", "." + TRAP_ENTERPRISE]),
            ("get", p + ".1.6.0", [p + ".1.6.0", "ipaddress", "10.1.2.3"]),
            ("get", p + ".1.7.0", [p + ".1.7.0", "counter", "4000000000"]),
            ("get", p + ".1.8.0", [p + ".1.8.0", "gauge", "1234567"]),
            ("get", p + ".1.9.0", [p + ".1.9.0", "timeticks", "8640000"]),
            ("get", p + ".1.11.0", [p + ".1.11.0", "string", ""]),
            ("get", p + ".9.2.0", [p + ".9.2.0", "string", "extra 2"]),
            ("get", p + ".9.6.0", [p + ".9.6.0", "ipaddress", "10.0.0.6"]),
            ("get", p + ".9.7.0", [p + ".9.7.0", "objectid", p + ".9.7"]),
            ("get", p + ".1.4", None),
            ("get", p + ".1.4.0.0", None),
            ("get", p + ".1..4.0", None),
            ("get", p + ".1.4.0.", None),
            ("get", p + ".1.4294967296.0", None),
            ("get", "abc", None),
            ("get", "", None),
        ]
        for command, oid, expected in cases:
            with self.subTest(command=command, oid=oid):
                self.assertEqual(self.get(command, oid), expected)

    def test_set_checks_type_and_value(self):
        p = "." + PREFIX
        cases = [
            # (name, "TYPE VALUE" as snmpd writes it, reply, then what get shows)
            (p + ".2.7.0", "integer 1111", "DONE", ["integer", "1111"]),
            (p + ".2.7.0", "integer -2147483648", "DONE", ["integer", "-2147483648"]),
            (p + ".2.7.0", "integer 2147483648", "wrong-value", ["integer", "-2147483648"]),
            (p + ".2.7.0", "integer 12x", "wrong-value", ["integer", "-2147483648"]),
            (p + ".2.7.0", 'string "5"', "wrong-type", ["integer", "-2147483648"]),
            (p + ".2.7.0", "gauge 5", "wrong-type", ["integer", "-2147483648"]),
            (p + ".2.8.0", 'string "TEST SOURCE"', "DONE", ["string", "TEST SOURCE"]),
            (p + ".2.8.0", 'string "a"b\\c"', "DONE", ["string", 'a"b\\c']),
            (p + ".2.8.0", 'string ""', "DONE", ["string", ""]),
            (p + ".2.8.0", 'octet "41 09 e9"', "DONE", ["octet", "41 09 e9"]),
            (p + ".2.8.0", 'octet "4"', "wrong-value", ["octet", "41 09 e9"]),
            (p + ".2.8.0", 'octet "zz"', "wrong-value", ["octet", "41 09 e9"]),
            (p + ".2.8.0", "string unquoted", "wrong-value", ["octet", "41 09 e9"]),
            (p + ".2.8.0", "integer 3", "wrong-type", ["octet", "41 09 e9"]),
            (p + ".2.9.0", 'objectid ".1.3.6"', "wrong-type", ["string", "no alert raised"]),
            (p + ".2.9.0", "ipaddress 1.2.3.4", "wrong-type", ["string", "no alert raised"]),
            (p + ".1.1.0", "integer 1", "not-writable", ["integer", "42"]),
            (p + ".1.3.0", 'string "x"', "not-writable", ["string", "Pellamy agent simulator"]),
            (p + ".9.1.0", "integer 5", "not-writable", ["integer", "1"]),
            (p + ".2.11.0", "integer 5", "not-writable", None),
        ]
        for oid, value, reply, shown in cases:
            with self.subTest(oid=oid, value=value):
                self.assertEqual(self.set(oid, value), reply)
                got = self.get("get", oid)
                self.assertEqual(got and got[1:], shown)

    def test_refused_binding_undoes_its_request_and_raises_no_trap(self):
        p = "." + PREFIX
        # One request: every binding checked with a get, then the sets one by one; the
        # second is refused, and snmpd still hands over the others.
        for oid in (ALERT_CODE, ALERT_SOURCE, ALERT_LEVEL):
            self.assertEqual(len(self.get("get", "." + oid)), 3)
        self.assertEqual(self.ask("set", "." + ALERT_CODE, "integer 9", "")[0], "DONE")
        self.assertEqual(self.ask("set", "." + ALERT_SOURCE, "integer 1", "")[0], "wrong-type")
        self.assertEqual(self.ask("set", "." + ALERT_LEVEL, "integer 77", "")[0], "DONE")
        self.assertEqual(self.get("get", p + ".2.7.0")[1:], ["integer", "0"])
        self.assertEqual(self.get("get", p + ".2.10.0")[1:], ["integer", "0"])

        # The next request is on its own again: it is applied and raises its trap, the
        # only one that arrives.
        self.assertEqual(self.set("." + ALERT_LEVEL, "integer 5"), "DONE")
        trap = self.traps.receive()
        self.assertIsNotNone(trap, self.handler.stderr())
        self.assertEqual(trap.specific, 5)
        self.assertEqual(self.traps.drain(1.0), [])

    def test_alert_trap_carries_the_request_values(self):
        request = [(ALERT_CODE, "integer 1111"), (ALERT_SOURCE, 'octet "41 09 e9"'),
                   (ALERT_TEXT, 'string ""'), (ALERT_LEVEL, "integer -3")]
        for oid, _ in request:
            self.assertEqual(self.get("get", "." + oid)[0], "." + oid)
        for oid, value in request:
            self.assertEqual(self.ask("set", "." + oid, value, "")[0], "DONE")
        trap = self.traps.receive()
        self.assertIsNotNone(trap, self.handler.stderr())
        self.assertEqual(
            (trap.community, trap.enterprise, trap.agent, trap.generic, trap.specific),
            (b"public", TRAP_ENTERPRISE, "127.0.0.1", 6, -3))
        self.assertEqual(trap.bindings, [(ALERT_CODE, 0x02, 1111),
                                         (ALERT_SOURCE, 0x04, b"A\t\xe9"),
                                         (ALERT_TEXT, 0x04, b""),
                                         (ALERT_LEVEL, 0x02, -3)])

    def test_alert_trap_time_stamp_is_the_uptime_in_hundredths(self):
        # The handler's clock starts after its spawn and before its first answer; after
        # half a second of it a wrong unit (milliseconds, seconds) falls outside.
        self.assertEqual(self.ask("PING"), ["PONG"])
        answered = time.monotonic()
        time.sleep(0.5)
        asked = time.monotonic()
        self.assertEqual(self.set("." + ALERT_LEVEL, "integer 2"), "DONE")
        trap = self.traps.receive()
        received = time.monotonic()
        self.assertIsNotNone(trap, self.handler.stderr())
        least = int((asked - answered) * 100)
        most = math.ceil((received - self.spawned) * 100)
        self.assertTrue(least <= trap.timestamp <= most,
                        f"time-stamp {trap.timestamp} outside [{least}, {most}] hundredths")

    def test_bad_options_are_refused(self):
        for argv in (["--extra"], ["--extra", "-1"], ["--extra", "1000001"],
                     ["--trap-port", "0"], ["--trap-port", "65536"], ["--community", ""],
                     ["--verbose", "1"]):
            with self.subTest(argv=argv):
                result = subprocess.run([HANDLER, *argv], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=30, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage:", result.stderr)
                self.assertEqual(result.stdout, "")


class SimulatorTest(unittest.TestCase):
    """snmpd with the handler, started by scripts/simulator."""

    def setUp(self):
        require_handler(self)
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.traps = TrapListener()
        self.addCleanup(self.traps.close)

    def start(self, extra=0, community="public"):
        sim = start_simulator(self.tmp.path("sim"), self.traps.port, community=community,
                              extra=extra, handler=HANDLER)
        self.addCleanup(sim.stop)
        return sim

    def test_walk_lists_the_fixed_subtree(self):
        sim = self.start()
        self.assertEqual(walk(sim), FIXED_WALK + INITIAL_ALERT)

    def test_alert_request_is_written_and_raises_the_red_alert_trap(self):
        sim = self.start(community="pellamy")
        result = snmpset(sim, alert_request(level=2))
        self.assertEqual(result.returncode, 0, result.stderr + sim.log())

        trap = self.traps.receive()
        self.assertIsNotNone(trap, f"no trap arrived; log: {sim.log()}")
        self.assertEqual(
            (trap.community, trap.enterprise, trap.agent, trap.generic, trap.specific),
            (b"pellamy", TRAP_ENTERPRISE, "127.0.0.1", 6, 2))
        self.assertEqual(trap.bindings, [(ALERT_CODE, 0x02, 1111),
                                         (ALERT_SOURCE, 0x04, SOURCE.encode()),
                                         (ALERT_TEXT, 0x04, TEXT.encode()),
                                         (ALERT_LEVEL, 0x02, 2)])

        self.assertEqual(walk(sim), FIXED_WALK + [
            ".1.3.6.1.4.1.121.2.7.0 = INTEGER: 1111",
            f'.1.3.6.1.4.1.121.2.8.0 = STRING: "{SOURCE}"',
            f'.1.3.6.1.4.1.121.2.9.0 = STRING: "{TEXT}"',
            ".1.3.6.1.4.1.121.2.10.0 = INTEGER: 2",
        ])
        self.assertEqual(self.traps.drain(1.0), [], "one request, one trap")

    def test_refused_requests_change_nothing_and_raise_no_trap(self):
        sim = self.start()
        cases = [
            # (what, bindings, the error snmpset reports)
            ("code as a string", alert_request(code=("s", "1111")), "badValue"),
            ("source as an integer", alert_request(source=("i", "5")), "badValue"),
            ("level as a string", [ALERT_LEVEL, "s", "2"], "badValue"),
            ("level as a gauge", [ALERT_LEVEL, "u", "2"], "badValue"),
            ("read-only variable", [PREFIX + ".1.1.0", "i", "5", ALERT_LEVEL, "i", "2"],
             "noSuchName"),
            ("unknown variable", [PREFIX + ".2.11.0", "i", "5", ALERT_LEVEL, "i", "2"],
             "noSuchName"),
        ]
        for what, bindings, error in cases:
            with self.subTest(what):
                result = snmpset(sim, bindings)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(error, result.stdout + result.stderr)
                self.assertEqual(walk(sim), FIXED_WALK + INITIAL_ALERT)

        # A good request afterwards raises a trap, and it is the only one that arrives.
        self.assertEqual(snmpset(sim, [ALERT_LEVEL, "i", "5"]).returncode, 0)
        trap = self.traps.receive()
        self.assertIsNotNone(trap, f"no trap arrived; log: {sim.log()}")
        self.assertEqual(trap.specific, 5)
        self.assertEqual(self.traps.drain(1.0), [])

    def test_extra_variables_follow_the_fixed_ones(self):
        sim = self.start(extra=1000)
        lines = walk(sim)
        self.assertEqual(len(lines), len(FIXED_WALK + INITIAL_ALERT) + 1000)
        self.assertEqual(lines[:15], FIXED_WALK + INITIAL_ALERT)
        self.assertEqual(lines[15:22], [
            ".1.3.6.1.4.1.121.9.1.0 = INTEGER: 1",
            '.1.3.6.1.4.1.121.9.2.0 = STRING: "extra 2"',
            ".1.3.6.1.4.1.121.9.3.0 = Counter32: 3000",
            ".1.3.6.1.4.1.121.9.4.0 = Gauge32: 4",
            ".1.3.6.1.4.1.121.9.5.0 = Timeticks: (500) 0:00:05.00",
            ".1.3.6.1.4.1.121.9.6.0 = IpAddress: 10.0.0.6",
            ".1.3.6.1.4.1.121.9.7.0 = OID: .1.3.6.1.4.1.121.9.7",
        ])
        names = [line.split(" = ")[0] for line in lines[15:]]
        self.assertEqual(names, [f".1.3.6.1.4.1.121.9.{i}.0" for i in range(1, 1001)])

    def test_other_communities_are_not_answered(self):
        sim = self.start()
        result = run_snmp(sim.workdir, "snmpget", "-v1", "-c", "private", "-r0", "-t1", "-On",
                          sim.address, PREFIX + ".1.1.0")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Timeout", result.stderr)

    def test_stop_ends_the_agent_and_frees_its_port(self):
        sim = self.start()
        handler_pids = children(sim.pid)
        self.assertEqual(len(handler_pids), 1)
        sim.stop()
        self.assertFalse(alive(sim.pid))
        self.assertFalse(alive(handler_pids[0]))
        self.assertFalse(os.path.exists(os.path.join(sim.workdir, "snmpd.pid")))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOOPBACK, sim.agent_port))
        sim.stop()  # a second stop does nothing

    def test_configuration_and_state_stay_in_the_directory(self):
        sim = self.start()
        self.assertEqual(snmpset(sim, alert_request()).returncode, 0)
        self.assertIsNotNone(self.traps.receive())
        sim.stop()
        with open(sim.workdir + "/snmpd.conf", encoding="utf-8") as f:
            conf = f.read()
        self.assertIn(f"agentAddress udp:127.0.0.1:{sim.agent_port}\n", conf)
        self.assertIn("rwcommunity public 127.0.0.1\n", conf)
        self.assertTrue(os.path.isdir(os.path.join(sim.workdir, "persist")))
        self.assertTrue(os.path.exists(os.path.join(sim.workdir, "persist", "snmpapp.conf")),
                        "the trap sender keeps its state under the directory")


class ScriptTest(unittest.TestCase):
    """scripts/simulator's refusals."""

    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)

    def script(self, *args):
        env = snmp_env(self.tmp.name)
        if HANDLER:
            env["PELLAMY_AGENT_HANDLER"] = HANDLER
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, env=env,
                              timeout=120, check=False)

    def test_bad_arguments(self):
        d = self.tmp.path("sim")
        cases = [
            (["start", "--dir", d, "--trap-port", "162"], "--agent-port"),
            (["start", "--dir", d, "--agent-port", "0", "--trap-port", "162"], "--agent-port"),
            (["start", "--dir", d, "--agent-port", "1161", "--trap-port", "x"], "--trap-port"),
            (["start", "--dir", d, "--agent-port", "1161", "--trap-port", "162",
              "--community", "a b"], "--community"),
            (["start", "--dir", d, "--agent-port", "1161", "--trap-port", "162",
              "--extra", "-5"], "--extra"),
            (["start", "--dir", d, "--agent-port", "1161", "--trap-port", "162",
              "--handler", "/nonexistent/handler"], "not an executable"),
            (["stop", "--dir", d], ""),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                result = self.script(*argv)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(os.path.join(d, "snmpd.pid")))

    def test_start_on_a_busy_port_fails_and_leaves_nothing_running(self):
        require_handler(self)
        sock, port = hold_udp_port()
        self.addCleanup(sock.close)
        d = self.tmp.path("sim")
        result = self.script("start", "--dir", d, "--agent-port", str(port), "--trap-port",
                             str(free_udp_port()))
        # A status of its own, so that a caller can pick another port.
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn(f"the agent port {port} is taken", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(d, "snmpd.pid")))

    def test_second_start_in_the_same_directory_is_refused(self):
        require_handler(self)
        d = self.tmp.path("sim")
        sim = start_simulator(d, free_udp_port(), handler=HANDLER)
        self.addCleanup(sim.stop)
        result = self.script("start", "--dir", d, "--agent-port", str(free_udp_port()),
                             "--trap-port", str(free_udp_port()))
        self.assertEqual(result.returncode, 1)
        self.assertIn("already running", result.stderr)
        self.assertTrue(alive(sim.pid))


if __name__ == "__main__":
    support.main()
