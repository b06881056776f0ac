"""The Windows edition end to end: agentcheck.exe and harkel.exe under Wine against
net-snmp's snmpd (the product simulator), a scripted fake agent and snmptrap, all on the
loopback address. The programs' standard output is a pipe; their CR LF line ends are
read as LF, and then every line must be the one the POSIX edition's tests expect.
harkel.exe as a Windows service is in test_windows_service.py, the programs' files, the
packages and the MSI in test_windows_packages.py.

Each group of runs has a copy of the build's Wine prefix of its own (its registry
filled by `regedit /S`), so the groups run in parallel.

Environment: AGENTCHECK_EXE, HARKEL_EXE, the built programs; CONSOLE_EVENT_EXE, the
tests' tool that delivers a console control event (tests/windows/console_event.cpp);
PELLAMY_WINE_PREFIX, the build's booted prefix; PELLAMY_WINE_SCRIPT, scripts/wine-prefix;
WINDOWS_E2E_ONLY, when set, a unittest -k pattern that selects the tests (so CTest can run
groups apart).
"""

import json
import os
import re
import signal
import subprocess
import unittest

import fake_agent as fa
import support
import test_agentcheck as ac  # the expected lines of the console
import test_command_line as cl  # the lines of the command line
import test_harkel as hk  # the expected lines of the monitor
import test_harkel_json as hj  # the records of --json, and their schema
import wine

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "fixtures", "registry")

# The status of a program that Ctrl-C ends on Windows.
STATUS_CONTROL_C_EXIT = 0xC000013A


def program(variable):
    return support.program_path(variable)


# -- agentcheck.exe ----------------------------------------------------------------------

def run_console(tmp, name, registry, agent_port, trap_port, stdin_text=None):
    """Runs agentcheck.exe to its end in a prefix of its own whose registry holds the
    keys of the .reg file `registry`; an ac.Run."""
    with wine.WinePrefix(tmp.path(name)) as prefix:
        prefix.import_registry(registry)
        env = prefix.env(trap_port=trap_port, snmp_port=agent_port)
        with prefix.process(program("AGENTCHECK_EXE"), env=env,
                            stdin=stdin_text is not None) as proc:
            if stdin_text is not None:
                proc.write(stdin_text)
            output = proc.rest(ac.RUN_TIMEOUT)
            status = proc.wait(support.EXIT_TIMEOUT)
            return ac.Run(output, status, stderr=proc.stderr())


def simulator_run(tmp):
    import simulator  # needs PELLAMY_AGENT_HANDLER or a build of the handler

    # The simulator sends its trap to a port it is told, which the console binds: taken
    # meanwhile, another is picked.
    def run_on(trap_port):
        name = f"simulator-{trap_port}"
        with simulator.start_simulator(tmp.path(name), trap_port, community=ac.COMMUNITY) as sim:
            registry = support.write_registry(tmp.path(name + ".reg"), community=ac.COMMUNITY,
                                              extra_keys=ac.PRODUCT_KEYS)
            # Two words on the first line: the second prompt takes the second at once.
            run = run_console(tmp, name + "-wine", registry, sim.agent_port, trap_port,
                              stdin_text="g g\n")
        if ac.LISTEN_TAKEN in run.output:
            raise support.PortTaken(run.output)
        return run

    return support.on_free_port(run_on)


def fake_agent_run(tmp, name, registry, script=fa.answer_normally):
    with fa.FakeAgent(ac.SIMPLE_VARIABLES, script=script,
                      community=ac.COMMUNITY.encode()) as agent:
        run = run_console(tmp, name, registry, agent.port, 0)
        run.agent = agent
        return run


def closed_port_run(tmp):
    # Nobody on the agent's port: each request draws an ICMP port-unreachable, which
    # must not end the wait before its time-out.
    registry = support.write_registry(tmp.path("closed.reg"), community=ac.COMMUNITY)
    return run_console(tmp, "closed-wine", registry, support.free_udp_port(), 0)


def port_taken_run(tmp):
    held, trap_port = support.hold_udp_port()
    try:
        with fa.FakeAgent(ac.SIMPLE_VARIABLES, community=ac.COMMUNITY.encode()) as agent:
            registry = support.write_registry(tmp.path("taken.reg"), community=ac.COMMUNITY)
            return run_console(tmp, "taken-wine", registry, agent.port, trap_port)
    finally:
        held.close()


def output_failure_run(tmp):
    """agentcheck.exe with standard output a pipe whose reader goes away at the first
    prompt: (the bytes read until then, exit status, standard error's bytes, the kinds
    of the requests the agent got)."""
    with fa.FakeAgent(ac.SIMPLE_VARIABLES, community=ac.COMMUNITY.encode()) as agent, \
            wine.WinePrefix(tmp.path("failure-wine")) as prefix:
        prefix.import_registry(support.write_registry(tmp.path("failure.reg"),
                                                      community=ac.COMMUNITY))
        seen, status, err = ac.run_reader_gone(prefix.argv(program("AGENTCHECK_EXE")),
                                               prefix.env(trap_port=0, snmp_port=agent.port))
        return seen, status, err, [request.pdu_type for request in agent.requests]


# The codes of a write to a pipe whose reader has gone: ERROR_NO_DATA, as Windows gives
# it; Wine also gives ERROR_PIPE_NOT_CONNECTED; ERROR_BROKEN_PIPE is the same case.
PIPE_GONE_CODES = {232, 233, 109}

SILENT = ["Walk     |error on SnmpMgrRequest 40"]
SILENT_SET = ["Set SNMP |set request rejected status 40"]
SIMPLE_WALK = ac.SIMPLE_LINES + [ac.WALK_END]
SIMPLE_WALK_AFTER_SET = ac.SIMPLE_LINES + ac.SET_LINES + [ac.WALK_END]


class AgentcheckExe(ac.ConsoleChecks, unittest.TestCase):
    """The console's whole script, under Wine, in parallel runs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        tmp = cls.tmp
        binary = support.write_registry(
            tmp.path("binary.reg"), community=ac.COMMUNITY.encode())  # REG_BINARY, no NUL
        silent = support.write_registry(tmp.path("silent.reg"), community=ac.COMMUNITY)
        by_rights = support.write_registry(tmp.path("rights.reg"), community=None,
                                           community_values=ac.COMMUNITIES_BY_RIGHTS)
        cls.runs = ac.run_in_parallel({
            "simulator": lambda: simulator_run(tmp),
            "silent": lambda: fake_agent_run(tmp, "silent-wine", silent, ac.silent),
            "binary": lambda: fake_agent_run(tmp, "binary-wine", binary),
            "rights": lambda: fake_agent_run(tmp, "rights-wine", by_rights),
            "closed": lambda: closed_port_run(tmp),
            "taken": lambda: port_taken_run(tmp),
            "failure": lambda: output_failure_run(tmp),
        })

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_whole_script_against_the_simulator(self):
        # Both walks, the alert request, the red-alert trap in the watcher, the quit
        # line, exit status 1: the lines of the POSIX edition's own test.
        self.check_run(
            self.runs["simulator"],
            ac.main_script(
                ac.SIMULATOR_LINES + ac.SIMULATOR_ALERT_BEFORE + [ac.WALK_END], ["", ac.SET_OK],
                ac.SIMULATOR_LINES + ac.SIMULATOR_ALERT_AFTER + [ac.WALK_END],
                configuration=ac.PRODUCT_CONFIGURATION),
            [ac.SIMULATOR_TRAP_LINE])

    def test_dead_agent_gives_code_40_after_every_try(self):
        run = self.runs["silent"]
        self.check_run(run, ac.main_script(SILENT, SILENT_SET, SILENT))
        self.assertEqual(4, len(run.agent.requests_of(fa.SET)))  # 3 retries

    def test_closed_agent_port_gives_code_40(self):
        self.check_run(self.runs["closed"], ac.main_script(SILENT, SILENT_SET, SILENT))

    def test_community_from_binary_data(self):
        # The agent answers only its community, so the walk shows it was read whole.
        run = self.runs["binary"]
        self.check_run(run, ac.main_script(SIMPLE_WALK, ["", ac.SET_OK], SIMPLE_WALK_AFTER_SET))
        self.assertEqual({ac.COMMUNITY.encode()},
                         {r.community for r in run.agent.requests_of(fa.GET_NEXT)})

    def test_community_by_its_rights(self):
        # No value "1": the read-write community, after a read-only one, is the one the
        # agent answers.
        run = self.runs["rights"]
        self.check_run(run, ac.main_script(SIMPLE_WALK, ["", ac.SET_OK], SIMPLE_WALK_AFTER_SET))
        self.assertEqual({ac.COMMUNITY.encode()},
                         {r.community for r in run.agent.requests_of(fa.GET_NEXT)})

    def test_trap_port_taken_ends_only_the_watcher(self):
        run = self.runs["taken"]
        self.assertEqual(1, run.status, run.stderr)
        self.assertEqual(["TrapWatch|error on SnmpMgrTrapListen 42"], run.watcher)
        self.assertEqual(ac.main_script(SIMPLE_WALK, ["", ac.SET_OK], SIMPLE_WALK_AFTER_SET),
                         run.main)
        # Why, on standard error: Winsock's WSAEADDRINUSE, with the system's text of it.
        self.assertRegex(run.stderr, r"^agentcheck: cannot open the trap port \d+: .+ \(10048\)\n$")

    def test_a_failed_write_ends_the_script(self):
        # The next write after the reader went fails, and the console ends there, with
        # status 1 and the system's code and text on standard error (CR LF too), instead
        # of walking on.
        seen, status, err, kinds = self.runs["failure"]
        self.assertTrue(seen.endswith(ac.PROMPT.encode()), seen)
        self.assertNotRegex(seen, rb"(?<!\r)\n")
        self.assertEqual(1, status, err)
        failure = re.fullmatch(rb"agentcheck: cannot write to standard output: (.+) \((\d+)\)\r\n",
                               err)
        self.assertIsNotNone(failure, err)
        self.assertIn(int(failure[2]), PIPE_GONE_CODES)
        self.assertNotEqual(b"Unknown error", failure[1])
        # The set went out before the failed write (the second walk's first line);
        # nothing of the second walk did.
        self.assertEqual(1, kinds.count(fa.SET), kinds)
        self.assertNotIn(fa.GET_NEXT, kinds[kinds.index(fa.SET):], kinds)


# -- harkel.exe --------------------------------------------------------------------------

class HarkelRun(hk.Harkel):
    """harkel.exe running in `prefix` on a trap port the system picks, past its start-up
    lines; lines_of() as in the POSIX edition's tests."""

    def __init__(self, test, prefix):  # noqa: super().__init__ starts the POSIX harkel
        # The Windows program is the loader's process: its one bound UDP socket.
        self._take(test, prefix.process(program("HARKEL_EXE"), env=prefix.env(trap_port=0)))


class CommunitiesPrefix:
    """A class of tests with a prefix of its own, `PREFIX`, whose registry holds the
    community of communities.reg."""

    PREFIX = ""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.prefix = wine.WinePrefix(cls.tmp.path(cls.PREFIX))
        cls.prefix.import_registry(os.path.join(FIXTURES, "communities.reg"))

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()
        cls.tmp.cleanup()


class HarkelExe(CommunitiesPrefix, unittest.TestCase):
    PREFIX = "harkel-wine"

    def setUp(self):
        self.harkel = HarkelRun(self, self.prefix)
        self.assertEqual([hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING], self.harkel.startup)

    def report(self, **trap):
        return self.harkel.lines_of(lambda: support.send_trap(self.harkel.port, **trap))

    def test_product_trap_three_lines(self):
        self.assertEqual(hk.OutputReachesItsReader.REPORT,
                         self.report(**hk.OutputReachesItsReader.PRODUCT_TRAP))

    def test_foreign_trap_one_line(self):
        self.assertEqual(
            [hk.trap_line(0, 0, "10.1.2.3", own=False)],
            self.report(enterprise=".1.3.6.1.4.1.311.1", agent="10.1.2.3", generic=0,
                        specific=0, varbinds=[(hk.PRODUCT + ".3.1.0", "i", 7)]))

    def test_v2c_traps_translated(self):
        for label, trap_oid, varbinds, expected in hk.Reports.V2C:
            with self.subTest(label):
                self.assertEqual(expected, self.report(version="2c", trap_oid=trap_oid,
                                                       varbinds=varbinds))

    def test_odd_bindings_each_shown(self):
        hk.check_odd_bindings(self, self.harkel)

    def test_inform_acknowledged_and_shown(self):
        # snmptrap -Ci fails unless harkel.exe answers the inform with its Response.
        for host, address in hk.Reports.INFORMS:
            with self.subTest(host):
                self.assertEqual(hk.Reports.inform_report(address),
                                 self.report(host=host, **hk.Reports.INFORM))

    def ctrl_break(self):
        """Ctrl-Break to harkel.exe, as the console delivers it."""
        result = subprocess.run(self.prefix.argv(program("CONSOLE_EVENT_EXE"), "harkel.exe", "1"),
                                env=self.prefix.env(), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60, check=False)
        self.assertEqual(0, result.returncode, result.stderr)

    def test_drop_counts_on_ctrl_break(self):
        hk.check_drop_counts(self, self.harkel, self.ctrl_break)
        self.assertEqual("", self.harkel.proc.pending())  # nothing of it on standard output

    def test_ctrl_c_shows_the_traps_taken_and_ends_it(self):
        # Wine turns SIGINT into Ctrl-C for the console's handlers. harkel.exe shows what
        # it had taken and ends with STATUS_CONTROL_C_EXIT, as Windows' default handler
        # ends a program at Ctrl-C (of which a Linux exit status shows the low byte).
        traps = [support.v1_trap(agent="10.0.0.5", specific=n) for n in range(1, 6)]
        self.harkel.lines_of(lambda: None)  # harkel.exe is past its start
        support.send_datagrams(traps, self.harkel.port)
        self.harkel.proc.signal(signal.SIGINT)
        self.assertEqual(STATUS_CONTROL_C_EXIT & 0xFF, self.harkel.proc.wait())
        shown = self.harkel.proc.rest().splitlines()
        # Those the receiver had taken when the stop came, in order: the first ones.
        self.assertEqual([hk.trap_line(6, n, "10.0.0.5", own=True)
                          for n in range(1, len(shown) + 1)], shown)

    def test_burst_and_malformed_datagrams_in_order(self):
        # Empty and oversized datagrams and garbage between traps: the receiver takes
        # each datagram whole and goes on.
        traps = [support.v1_trap(agent="10.0.0.5", specific=n) for n in range(1, 26)]
        junk = [b"", b"not a trap at all", b"\x30" * 60000, traps[0][:-1]]

        def send():
            support.send_datagrams(traps[:10] + junk + traps[10:], self.harkel.port)

        self.assertEqual([hk.trap_line(6, n, "10.0.0.5", own=True) for n in range(1, 26)],
                         self.harkel.lines_of(send))
        self.assertTrue(self.harkel.proc.running())


# -- the registry discovery and the trap port, with harkel.exe ---------------------------

NO_SESSION = "ERROR - cannot connect to SNMP Manager !!\n\n"
NO_KEY = "  SNMP - cannot find Valid Communities\n" + NO_SESSION
NO_VALUE = "  SNMP - cannot find any Communities\n" + NO_SESSION
FOUND = f"{hk.COMMUNITY_LINE}\n{hk.AGENT_LINE}\n{hk.LISTENING}\n"
FOUND_EMPTY = f"  SNMP - Community name is \n{hk.AGENT_LINE}\n{hk.LISTENING}\n"


def fixture(name):
    return lambda tmp: os.path.join(FIXTURES, name)


def written(**arguments):
    return lambda tmp: support.write_registry(tmp.path("discovery.reg"), **arguments)


class DiscoveryExe(unittest.TestCase):
    CASES = [
        # label, registry (None: no keys at all), harkel's whole output until it waits or ends
        ("community found", fixture("communities.reg"), FOUND),
        ("no keys at all", None, NO_KEY),
        ("only the parent key", fixture("no-communities-key.reg"), NO_KEY),
        ("value 1 missing, 2 and 3 there", fixture("only-second-community.reg"), NO_VALUE),
        ("communities by their rights", fixture("communities-by-rights.reg"), FOUND),
        ("no community with rights", written(community=None,
                                             community_values={"text": "public", "none": 1}),
         NO_VALUE),
        ("value 1 with no data", fixture("empty-community.reg"), FOUND_EMPTY),
        ("binary data", written(community=b"public"), FOUND),
        ("a dword", written(community=0x00636261), FOUND),
        ("512 bytes without a NUL", written(community=b"a" * 512), FOUND),
        ("513 bytes", written(community=b"a" * 513), NO_VALUE),
        ("oversized text", written(community="c" * 600), NO_VALUE),
    ]

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.prefix = wine.WinePrefix(cls.tmp.path("discovery-wine"))

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()
        cls.tmp.cleanup()

    def run_harkel(self):
        """harkel.exe's output up to its wait for traps, or to its end: (output, exit
        status or None while it waits)."""
        with self.prefix.process(program("HARKEL_EXE"), env=self.prefix.env(trap_port=0)) as proc:
            output = ""
            for _ in range(5):
                line = proc.read_line()
                if line is None:
                    break  # the output ended
                output += line + "\n"
                if line == hk.LISTENING:
                    return output, None
            return output, proc.wait()

    def test_discovery_cases(self):
        for label, registry, expected in self.CASES:
            with self.subTest(label):
                self.prefix.import_registry(None if registry is None else registry(self.tmp))
                output, status = self.run_harkel()
                self.assertEqual(expected, output)
                self.assertEqual(None if expected in (FOUND, FOUND_EMPTY) else 1, status)

    def test_trap_port_taken_is_42(self):
        held, port = support.hold_udp_port()
        self.addCleanup(held.close)
        self.prefix.import_registry(os.path.join(FIXTURES, "communities.reg"))
        env = self.prefix.env(trap_port=port)
        with self.prefix.process(program("HARKEL_EXE"), env=env) as proc:
            self.assertEqual(f"{hk.COMMUNITY_LINE}\n{hk.AGENT_LINE}\n"
                             "error on SnmpMgrTrapListen 42\n", proc.rest())
            self.assertEqual(1, proc.wait())
            # Why, on standard error: Winsock's WSAEADDRINUSE, with the system's text of it.
            self.assertRegex(proc.expect_stderr_line(),
                             rf"^harkel: cannot open the trap port {port}: .+ \(10048\)$")


# -- the command line, --json and --output, with both programs ------------------------------

class CommandLineExe(CommunitiesPrefix, unittest.TestCase):
    PREFIX = "command-line-wine"

    def run_exe(self, variable, *argv, env=None):
        """Runs the .exe to its end: (status, standard output, standard error), LF lines."""
        result = subprocess.run(self.prefix.argv(program(variable), *argv),
                                env=env or self.prefix.env(trap_port=0),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                check=False)
        return (result.returncode, wine.unix_lines(result.stdout).decode("utf-8", "replace"),
                wine.unix_lines(result.stderr).decode("utf-8", "replace"))

    def test_help_version_and_what_is_not_taken(self):
        for name, variable in (("harkel", "HARKEL_EXE"), ("agentcheck", "AGENTCHECK_EXE")):
            version = f"{name} {cl.project_version()}\n"
            cases = [
                # arguments, status, standard output (None: the usage), standard error
                (["--help"], 0, None, ""),
                (["-h"], 0, None, ""),
                (["/?"], 0, None, ""),
                (["--version"], 0, version, ""),
                (["-V"], 0, version, ""),
                (["--bogus"], 2, "", cl.usage_error(name, "unrecognized option '--bogus'")),
                (["1"], 2, "", cl.usage_error(name, "unexpected argument '1'")),
            ]
            for argv, status, stdout, stderr in cases:
                with self.subTest(name=name, argv=argv):
                    got = self.run_exe(variable, *argv)
                    self.assertEqual(status, got[0])
                    if stdout is None:
                        self.assertTrue(got[1].startswith(f"Usage: {name} [OPTION]"), got[1])
                        self.assertIn("\n  /?", got[1])
                        self.assertNotIn("PELLAMY_REGISTRY", got[1])
                    else:
                        self.assertEqual(stdout, got[1])
                    self.assertEqual(stderr, got[2])

    def test_bad_trap_port_is_named(self):
        status, stdout, stderr = self.run_exe("HARKEL_EXE",
                                              env=self.prefix.env(trap_port="0x10"))
        self.assertEqual(f"{hk.COMMUNITY_LINE}\n{hk.AGENT_LINE}\nerror on SnmpMgrTrapListen 42\n",
                         stdout)
        self.assertEqual(cl.bad_line("harkel", "PELLAMY_TRAP_PORT", "0x10", 0) + "\n", stderr)
        self.assertEqual(1, status)

    def test_json_records_to_a_file_made_with_its_folder(self):
        path = self.tmp.path("logs/harkel/traps.json")
        proc = self.prefix.process(program("HARKEL_EXE"), "--json", "--output",
                                   wine.windows_path(path), env=self.prefix.env(trap_port=0))
        self.addCleanup(proc.stop)
        self.assertEqual(hj.STARTUP, [proc.expect_stderr_line() for _ in hj.STARTUP])
        port = support.listening_port(proc.pid)
        for data in (support.v1_trap(specific=21), hj.v2_notification("1.3.6.1.4.1.121.0.22")):
            support.send_datagram(data, port)

        def written():
            try:
                with open(path, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""
        support.wait_for(lambda: written().count(b"\n") == 2)
        raw = written()
        self.assertEqual(2, raw.count(b"\r\n"))  # Windows' line ends
        records = [json.loads(line) for line in raw.splitlines()]
        self.assertEqual([(21, "1", "trap"), (22, "2c", "trap2")],
                         [(r["specific"], r["version"], r["pdu"]) for r in records])
        self.assertEqual(["127.0.0.1"] * 2, [r["source"] for r in records])
        hj.check_schema(self, records)
        self.assertEqual("", proc.pending())


if __name__ == "__main__":
    support.main(os.environ.get("WINDOWS_E2E_ONLY"))
