"""The Windows edition end to end: agentcheck.exe and harkel.exe under Wine against
net-snmp's snmpd (the product simulator), a scripted fake agent and snmptrap, all on the
loopback address. The programs' standard output is a pipe; their CR LF line ends are
read as LF, and then every line must be the one the POSIX edition's tests expect.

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
import shutil
import signal
import socket
import subprocess
import sys
import unittest
import zipfile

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


# -- harkel.exe as the Windows service -------------------------------------------------------

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\harkel"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\harkel"
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
# The service-specific exit code of a start without a manager session, which the service
# control manager shows beside ERROR_SERVICE_SPECIFIC_ERROR.
NO_SESSION_EXIT_CODE = 2
ERROR_SERVICE_SPECIFIC_ERROR = 1066
# The service-specific exit code of a start whose log file cannot be opened.
NO_OUTPUT_EXIT_CODE = 1
# Windows' code of an open stopped at a link (ERROR_STOPPED_ON_SYMLINK), which Wine has no
# text for.
ERROR_STOPPED_ON_SYMLINK = 681
# %ProgramData% as a service has it under Wine; its consoles have C:\ProgramData, as
# Windows has for both.
SERVICE_PROGRAM_DATA = "C:\\users\\Public"
# The status request of the service's control handler, as `sc control harkel 128` sends it.
STATUS_REQUEST_CONTROL = "128"
# The wait hint of a pending stop (kServiceStopWaitMs of platform/service.h).
STOP_WAIT_HINT_MS = 30000
SERVICE_WAIT = 60.0


def windows(prefix, *argv, env=None):
    """Runs a Windows program of `prefix` to its end: (status, standard output, standard
    error), as LF text."""
    result = subprocess.run(prefix.argv(*argv), env=env or prefix.env(), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=120, check=False)
    return (result.returncode, wine.unix_lines(result.stdout).decode(errors="replace"),
            wine.unix_lines(result.stderr).decode(errors="replace"))


def drive_path(prefix, path):
    """The host's path of the Windows path `path` on drive C: of `prefix`."""
    return os.path.join(prefix.path, "drive_c", *path[3:].split("\\"))


def program_data(prefix):
    """%ProgramData% as the consoles of `prefix` have it."""
    return windows(prefix, "cmd", "/c", "echo %ProgramData%")[1].strip()


def registry_values(prefix, key):
    """{name: (type, data)} of `key`, as reg query lists them; None when it is missing."""
    status, output, _ = windows(prefix, "reg", "query", key)
    if status != 0:
        return None
    values = {}
    for line in output.splitlines():
        match = re.match(r"^    (.*?)    (REG_\w+)    ?(.*)$", line)
        if match:
            values[match[1]] = (match[2], match[3])
    return values


def service_state(prefix):
    """(state, WIN32_EXIT_CODE, SERVICE_EXIT_CODE, WAIT_HINT) of the service harkel, as
    `sc query harkel` shows them; None when sc finds no such service."""
    status, output, _ = windows(prefix, "sc", "query", "harkel")
    fields = dict(re.findall(r"^\s+(STATE|WIN32_EXIT_CODE|SERVICE_EXIT_CODE|WAIT_HINT)\s+: "
                             r"(0x[0-9a-fA-F]+|\d+)", output, re.MULTILINE))
    if status != 0 or len(fields) != 4:
        return None
    names = {1: "STOPPED", 2: "START_PENDING", 3: "STOP_PENDING", 4: "RUNNING"}
    return (names.get(int(fields["STATE"]), fields["STATE"]), int(fields["WIN32_EXIT_CODE"]),
            int(fields["SERVICE_EXIT_CODE"]), int(fields["WAIT_HINT"], 0))


def port_free(port):
    """Whether the loopback UDP port `port` can be bound: nobody holds it."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((support.LOOPBACK, port))
            return True
    except OSError:
        return False


def port_queue(port):
    """(bytes waiting to be taken, datagrams dropped for want of room) of the UDP port
    `port`, IPv4 and IPv6."""
    sockets = [sock for sock in support.udp_sockets() if sock["port"] == port]
    return sum(sock["queued"] for sock in sockets), sum(sock["drops"] for sock in sockets)


class HarkelService(unittest.TestCase):
    """harkel.exe as the service harkel of Wine's service control manager, in a prefix of
    its own: registered by --install-service, started, asked for its drop counts,
    stopped, failing to start, removed by --uninstall-service; its own log's folders,
    never used through a link.

    The service's output file is a pipe (a FIFO, which Wine opens as the file it is) that
    the test reads as it goes, and leaves unread to hold harkel's writes: so traps wait
    in harkel's queue when a stop comes."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        # Wine writes the events of the Application event log among its error messages,
        # which a service started by the prefix's services.exe writes to its boot log.
        cls.boot_log = cls.tmp.path("boot.log")
        cls.prefix = wine.WinePrefix(cls.tmp.path("service-wine"), boot_log=cls.boot_log)
        cls.prefix.import_registry(os.path.join(FIXTURES, "communities.reg"))

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()
        cls.tmp.cleanup()

    def harkel(self, *argv, env=None):
        return windows(self.prefix, program("HARKEL_EXE"), *argv, env=env)

    def open_log(self):
        """Makes the log a pipe, held open for reading from here on without waiting, so
        that each start of the service can open it for writing."""
        self.log = self.tmp.path("logs/harkel service/traps.log")
        os.makedirs(os.path.dirname(self.log))
        os.mkfifo(self.log)
        self.reader = os.open(self.log, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.reader)
        self.written = b""

    def log_lines(self):
        """Every line written to the log so far, read from the pipe now."""
        for _ in range(10000):
            try:
                chunk = os.read(self.reader, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break  # no writer now
            self.written += chunk
        return wine.unix_lines(self.written).decode(errors="replace").splitlines()

    def wait_for_lines(self, lines):
        """Waits until the log ends with `lines`."""
        support.wait_for(lambda: self.log_lines()[-len(lines):] == lines, SERVICE_WAIT)
        self.assertEqual(lines, self.log_lines()[-len(lines):])

    def wait_for_state(self, expected, reading=True):
        """Waits until the service is in the state of `expected` (state, WIN32_EXIT_CODE,
        SERVICE_EXIT_CODE, WAIT_HINT), reading the log meanwhile unless `reading` is
        false, and checks its codes then."""
        def reached():
            if reading:
                self.log_lines()
            state = service_state(self.prefix)
            return state if state is not None and state[0] == expected[0] else None
        self.assertEqual(expected, support.wait_for(reached, SERVICE_WAIT, interval=0.2))

    def test_a_console_run_of_the_services_option_fails(self):
        # --service at a console: harkel.exe cannot reach the service control manager
        # as a service it started, says so with Windows' code, and ends.
        status, stdout, stderr = self.harkel("--service")
        self.assertEqual((1, ""), (status, stdout))
        self.assertRegex(stderr, r"^harkel: cannot run as the service harkel: .+ \(1063\)\n$")

    def test_service_from_install_to_uninstall(self):
        port = support.free_udp_port()
        self.open_log()
        env = self.prefix.env(trap_port=port)
        env.pop("PELLAMY_SNMP_PORT", None)  # a setting not set is not recorded
        harkel_exe = wine.windows_path(program("HARKEL_EXE"))

        # Registered, with the options beside --install-service and this console's
        # settings; not started. A second registration is refused with Windows' code.
        self.assertEqual((0, "harkel: installed the service harkel\n", ""),
                         self.harkel("--install-service", "--output", wine.windows_path(self.log),
                                     env=env))
        status, stdout, stderr = self.harkel("--install-service", env=env)
        self.assertEqual((1, ""), (status, stdout))
        self.assertRegex(stderr, r"^harkel: cannot install the service harkel: .+ \(1073\)\n$")
        self.assertEqual(("STOPPED", 1077, 0, 0), service_state(self.prefix))  # never started
        values = registry_values(self.prefix, SERVICE_KEY)
        self.assertEqual({
            "DisplayName": ("REG_SZ", windows_package.SERVICE["DisplayName"]),
            "Description": ("REG_SZ", windows_package.SERVICE["Description"]),
            "ImagePath": ("REG_SZ", f'"{harkel_exe}" {windows_package.SERVICE["Arguments"]} '
                                    f'--output "{wine.windows_path(self.log)}"'),
            "Environment": ("REG_MULTI_SZ", f"PELLAMY_TRAP_PORT={port}\\0"
                                            "PELLAMY_COMPUTERNAME=localhost"),
            "ObjectName": ("REG_SZ", "LocalSystem"),
            "Start": ("REG_DWORD", "0x2"),  # automatic
            "Type": ("REG_DWORD", "0x10"),  # a process of its own
        }, {name: values.get(name) for name in ("DisplayName", "Description", "ImagePath",
                                                "Environment", "ObjectName", "Start", "Type")})
        self.assertEqual({"EventMessageFile": ("REG_EXPAND_SZ", harkel_exe),
                          "TypesSupported": ("REG_DWORD", "0x7")},
                         registry_values(self.prefix, EVENT_SOURCE_KEY))

        # Windows' service control manager hands a service its Environment value; Wine's
        # does not, and hands every service the system's environment: the settings go
        # there. A restart then starts the service of automatic start.
        for setting in values["Environment"][1].split("\\0"):
            name, value = setting.split("=", 1)
            self.assertEqual(0, windows(self.prefix, "reg", "add", ENVIRONMENT_KEY, "/v", name,
                                        "/d", value, "/f")[0])
        self.prefix.restart()
        self.wait_for_state(("RUNNING", 0, 0, 0))
        self.wait_for_lines([hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING])

        # Its traps go to the file; control 128 writes the drop counts there too.
        support.send_trap(port, **hk.OutputReachesItsReader.PRODUCT_TRAP)
        self.wait_for_lines(hk.OutputReachesItsReader.REPORT)
        status, _, stderr = windows(self.prefix, program("SERVICE_CONTROL_EXE"), "harkel",
                                    STATUS_REQUEST_CONTROL)
        self.assertEqual(0, status, stderr)
        self.wait_for_lines([hk.DROP_COUNTS_LINE.format(malformed=0, not_trap=0, version=0)])

        # A stop while traps wait to be shown: with the file left unread, harkel has taken
        # them all from the port, shown what the pipe holds and waits on it. The service
        # stays STOP_PENDING, with its wait hint, until the file is read again; then every
        # trap is shown, whole and in order, and the service is stopped, with no exit code.
        before = len(self.log_lines())
        count = 2000
        traps = [support.v1_trap(agent="10.0.0.5", specific=n) for n in range(1, count + 1)]
        for at in range(0, count, 100):  # no more at once than a socket's default buffer holds
            support.send_datagrams(traps[at:at + 100], port)
            self.assertTrue(support.wait_for(lambda: port_queue(port)[0] == 0, SERVICE_WAIT))
        self.assertEqual((0, 0), port_queue(port))
        self.assertEqual(0, windows(self.prefix, "sc", "stop", "harkel")[0])
        self.assertEqual(("STOP_PENDING", 0, 0, STOP_WAIT_HINT_MS), service_state(self.prefix))
        self.wait_for_state(("STOPPED", 0, 0, 0))
        self.assertEqual([hk.trap_line(6, n, "10.0.0.5", own=True) for n in range(1, count + 1)],
                         self.log_lines()[before:])

        # A start that fails (no community): its lines in the file and in the event log,
        # and the service stopped with its own exit code.
        self.prefix.import_registry(None)
        self.assertEqual(0, windows(self.prefix, "sc", "start", "harkel")[0])
        self.wait_for_state(("STOPPED", ERROR_SERVICE_SPECIFIC_ERROR, NO_SESSION_EXIT_CODE, 0))
        self.wait_for_lines(NO_KEY.splitlines())
        event = r"err:eventlog:ReportEventW L" + json.dumps(NO_KEY.rstrip("\n")).replace(
            r"\n", r"\r\n")
        support.wait_for(lambda: event.encode() in support.read_file(self.boot_log), SERVICE_WAIT)
        self.assertIn(event, support.read_file(self.boot_log).decode(errors="replace"))

        # Started again with its community, it runs; --uninstall-service stops it and
        # removes it, its event source with it.
        self.prefix.import_registry(os.path.join(FIXTURES, "communities.reg"))
        self.assertEqual(0, windows(self.prefix, "sc", "start", "harkel")[0])
        self.wait_for_state(("RUNNING", 0, 0, 0))
        self.wait_for_lines([hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING])
        self.assertEqual((0, "harkel: removed the service harkel\n", ""),
                         self.harkel("--uninstall-service"))
        self.assertIsNone(service_state(self.prefix))
        self.assertIsNone(registry_values(self.prefix, SERVICE_KEY))
        self.assertIsNone(registry_values(self.prefix, EVENT_SOURCE_KEY))
        self.assertTrue(support.wait_for(lambda: port_free(port), SERVICE_WAIT))  # it has ended
        status, stdout, stderr = self.harkel("--uninstall-service")
        self.assertEqual((1, ""), (status, stdout))
        self.assertRegex(stderr, r"^harkel: cannot remove the service harkel: .+ \(1060\)\n$")

    def test_its_own_log_folder_never_through_a_link(self):
        # What a user may have left in %ProgramData% before the service came: a symbolic
        # link in the place of a folder of the log (Wine shows one of the host's as a
        # reparse point; it makes no junction). Whatever the link leads to stays empty.
        elsewhere = self.tmp.path("elsewhere")
        os.makedirs(elsewhere)
        self.addCleanup(shutil.rmtree, elsewhere)
        self.addCleanup(self.harkel, "--uninstall-service")  # a service left by a failure

        def link(at):
            os.symlink(elsewhere, at)
            self.addCleanup(lambda: os.path.islink(at) and os.remove(at))

        # --install-service makes the folders of the service's own log, in an
        # administrator's console, and refuses a link there, registering nothing.
        console_folder = os.path.join(drive_path(self.prefix, program_data(self.prefix)),
                                      "Pellamy")
        link(console_folder)
        status, stdout, stderr = self.harkel("--install-service")
        self.assertEqual((1, ""), (status, stdout))
        self.assertRegex(stderr, r"^harkel: cannot install the service harkel: .+ "
                                 rf"\({ERROR_STOPPED_ON_SYMLINK}\)\n$")
        self.assertIsNone(service_state(self.prefix))
        os.remove(console_folder)
        self.assertEqual((0, "harkel: installed the service harkel\n", ""),
                         self.harkel("--install-service"))
        self.assertTrue(os.path.isdir(os.path.join(console_folder, "harkel")))
        self.assertFalse(os.path.islink(os.path.join(console_folder, "harkel")))
        self.assertEqual([], os.listdir(os.path.join(console_folder, "harkel")))

        # The service, started with a link in the place of its log's folder, writes
        # nothing through it: its start fails, with a line that names the link in the
        # event log, and its exit code.
        service_folder = os.path.join(drive_path(self.prefix, SERVICE_PROGRAM_DATA), "Pellamy")
        os.makedirs(service_folder, exist_ok=True)
        link(os.path.join(service_folder, "harkel"))
        self.assertEqual(0, windows(self.prefix, "sc", "start", "harkel")[0])
        self.wait_for_state(("STOPPED", ERROR_SERVICE_SPECIFIC_ERROR, NO_OUTPUT_EXIT_CODE, 0),
                            reading=False)
        line = (f"harkel: {SERVICE_PROGRAM_DATA}\\Pellamy\\harkel is a link or a junction: "
                "the service does not log through one")
        event = "err:eventlog:ReportEventW L" + json.dumps(line)
        support.wait_for(lambda: event.encode() in support.read_file(self.boot_log), SERVICE_WAIT)
        self.assertIn(event, support.read_file(self.boot_log).decode(errors="replace"))
        self.assertEqual([], os.listdir(elsewhere))


# -- the programs themselves ---------------------------------------------------------------

# Windows' own DLLs, on every Windows since Vista: the C runtime, the kernel, the
# registry's and Winsock's.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "ws2_32.dll", "msvcrt.dll"}
SNMP_DLLS = {"mgmtapi.dll", "snmpapi.dll", "wsnmp32.dll"}


class ProgramFiles(unittest.TestCase):
    def test_console_programs_for_x86_64_with_only_system_dlls(self):
        objdump = os.environ.get("PELLAMY_OBJDUMP") or "x86_64-w64-mingw32-objdump"
        for variable in ("AGENTCHECK_EXE", "HARKEL_EXE"):
            with self.subTest(variable):
                headers = subprocess.run([objdump, "-p", program(variable)], capture_output=True,
                                         text=True, timeout=60, check=True).stdout
                self.assertIn("file format pei-x86-64", headers)
                self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
                dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertLessEqual(dlls, SYSTEM_DLLS)
                self.assertFalse(dlls & SNMP_DLLS)


SOURCE = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "packaging", "windows"))

import windows_package  # noqa: E402  (the documents and packages as they are made)

# Debian's Python, which has Debian's pefile (python3-pefile); `python3` may be another.
SYSTEM_PYTHON = os.environ.get("PELLAMY_SYSTEM_PYTHON", "/usr/bin/python3")

VERSION_READER = r"""
import json, sys
import pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(
    directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
strings = {}
for info in getattr(pe, "FileInfo", [[]])[0]:
    for table in getattr(info, "StringTable", []):
        strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
fixed = pe.VS_FIXEDFILEINFO[0]
print(json.dumps({"strings": strings,
                  "file": [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                           fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF],
                  "product": [fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF,
                              fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF]}))
"""


def version_resource(test, path):
    """The VERSIONINFO of the .exe at `path`, read back with pefile: {"strings": {...},
    "file": [4 numbers], "product": [4 numbers]}."""
    support.require(test, os.path.exists(SYSTEM_PYTHON), f"{SYSTEM_PYTHON} is missing")
    result = subprocess.run([SYSTEM_PYTHON, "-c", VERSION_READER, path], capture_output=True,
                            text=True, timeout=60, check=False)
    support.require(test, "No module named 'pefile'" not in result.stderr,
                    "pefile is missing (package python3-pefile)")
    test.assertEqual(0, result.returncode, result.stderr)
    return json.loads(result.stdout)


def check_version_resource(test, path, program):
    version = windows_package.project_version()
    numbers = [int(n) for n in version.split(".")] + [0]
    resource = version_resource(test, path)
    with open(os.path.join(SOURCE, "packaging", "copyright"), encoding="utf-8") as f:
        copyright_line = re.search(r"^Copyright: (.*)$", f.read(), re.MULTILINE)[1]
    test.assertEqual({
        "CompanyName": windows_package.MANUFACTURER,
        "FileDescription": resource["strings"].get("FileDescription"),
        "FileVersion": version,
        "InternalName": program,
        "LegalCopyright": "Copyright " + copyright_line,
        "OriginalFilename": program + ".exe",
        "ProductName": windows_package.PRODUCT,
        "ProductVersion": version,
    }, resource["strings"])
    test.assertIn(program, resource["strings"]["FileDescription"])
    test.assertEqual(numbers, resource["file"])
    test.assertEqual(numbers, resource["product"])


class VersionResources(unittest.TestCase):
    def test_both_programs_carry_the_projects_version(self):
        for variable, name in (("AGENTCHECK_EXE", "agentcheck"), ("HARKEL_EXE", "harkel")):
            with self.subTest(name):
                check_version_resource(self, program(variable), name)


def package(tmp, script):
    """scripts/`script` (package, for the Windows formats only, or package-windows) from
    this build's programs into tmp/out, with standard output and standard error
    redirected to one file, as a packager redirects them: (exit status, the bytes of
    that file, the zip's path, the MSI's path: its last two lines)."""
    build = os.path.dirname(os.path.dirname(program("HARKEL_EXE")))
    log = tmp.path(script + ".log")
    env = dict(os.environ, PELLAMY_PACKAGE_BUILD=build, PELLAMY_PACKAGE_FORMATS="windows")
    with open(log, "wb") as out:
        result = subprocess.run([os.path.join(SOURCE, "scripts", script), tmp.path("out")],
                                env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, timeout=300, check=False)
    with open(log, "rb") as f:
        printed = f.read()
    paths = (["", ""] + printed.decode(errors="replace").splitlines())[-2:]
    return result.returncode, printed, paths[0], paths[1]


# What both packages hold, in the zip's folder and in the installed folder.
PACKAGE_FILES = {"agentcheck.exe", "harkel.exe", "README-Windows.txt", "registry.reg",
                 "agentcheck.html", "harkel.html", "agentcheck.txt", "harkel.txt",
                 "trap-record.schema.json", "LICENSE.txt", "copyright.txt", "changelog.txt"}
HTML_FILES = {"agentcheck.html", "harkel.html"}


def zip_contents(path):
    """{file name: bytes} of the zip's one folder; the folder's name."""
    with zipfile.ZipFile(path) as archive:
        folders = {name.split("/", 1)[0] for name in archive.namelist()}
        files = {name.split("/", 1)[1]: archive.read(name) for name in archive.namelist()}
    return files, folders


class Packaged:
    """A mixin of unittest.TestCase whose class packages this build once, with the
    script SCRIPT (see package()), in a folder of its own."""

    SCRIPT = "package-windows"

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.status, cls.log, cls.zip, cls.msi = package(cls.tmp, cls.SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(0, self.status, self.log)


class WindowsPackages(Packaged, unittest.TestCase):
    """What scripts/package makes of this build for Windows: the zip and the MSI."""

    SCRIPT = "package"

    def test_the_log_keeps_everything_printed(self):
        # Standard output and error in one file: the packaging's own lines, then the
        # two paths, nothing cut away and no hole of NUL bytes where it was.
        self.assertNotIn(b"\0", self.log)
        lines = self.log.decode().splitlines()
        self.assertEqual(["=== package windows", "=== package zip", "=== package msi",
                          self.zip, self.msi, self.zip, self.msi], lines)

    def test_zip_holds_programs_and_windows_documents(self):
        folder = os.path.basename(self.zip)[:-len(".zip")]
        self.assertRegex(folder, r"^pellamy-agent-tools-[0-9.]+-windows-x86_64$")
        self.assertEqual(folder + ".msi", os.path.basename(self.msi))
        files, folders = zip_contents(self.zip)
        self.assertEqual({folder}, folders)
        self.assertEqual(PACKAGE_FILES, set(files))
        for exe in ("agentcheck.exe", "harkel.exe"):
            data = files[exe]
            # MZ, and at the offset it gives the PE signature and the machine AMD64.
            self.assertEqual(b"MZ", data[:2])
            pe = int.from_bytes(data[0x3C:0x40], "little")
            self.assertEqual(b"PE\0\0\x64\x86", data[pe:pe + 6], exe)
            path = self.tmp.path(exe)
            with open(path, "wb") as f:
                f.write(data)
            check_version_resource(self, path, exe[:-len(".exe")])
        # The documents as windows_package.py makes them, in CR LF.
        for name, text in windows_package.documents().items():
            with self.subTest(name):
                self.assertEqual(windows_package.crlf(text).encode(), files[name])
                if name not in HTML_FILES:
                    self.assertNotRegex(files[name], rb"(?<!\r)\n")
        with open(os.path.join(SOURCE, "packaging", "windows", "registry.reg"), "rb") as f:
            self.assertEqual(f.read().replace(b"\n", b"\r\n"), files["registry.reg"])
        # The records' schema, the one the .deb installs: the same JSON.
        with open(os.path.join(SOURCE, "harkel", "trap-record.schema.json"), "rb") as f:
            self.assertEqual(json.load(f), json.loads(files["trap-record.schema.json"]))
        guide = files["README-Windows.txt"]
        for command in (b"sc control harkel 128", b"sc query snmptrap", b"net stop snmptrap",
                        b"netstat -ano -p udp", b"Get-NetUDPEndpoint -LocalPort 162",
                        b"netsh advfirewall firewall add rule", b"New-NetFirewallRule",
                        b".\\harkel.exe", b"$env:PELLAMY_TRAP_PORT", b"set PELLAMY_TRAP_PORT",
                        b"traps.log", b"dword:00000008", b"trap-record.schema.json"):
            self.assertTrue(command in guide, command)
        for page in ("agentcheck", "harkel"):
            self.assertIn(b"<html", files[page + ".html"])
            self.assertIn(b"\r\nWINDOWS\r\n", files[page + ".txt"])
            self.assertNotIn(b"\x08", files[page + ".txt"])

    def test_msi_holds_the_files_of_the_zip(self):
        support.require(self, shutil.which("msiextract"), "msiextract (msitools) is missing")
        files, _ = zip_contents(self.zip)
        extracted = self.tmp.path("extracted")
        subprocess.run(["msiextract", "-C", extracted, self.msi], capture_output=True,
                       timeout=120, check=True)
        folder = os.path.join(extracted, windows_package.PRODUCT)
        self.assertEqual(PACKAGE_FILES, set(os.listdir(folder)))
        for name, data in files.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(data, f.read(), name)


# -- the MSI under Wine --------------------------------------------------------------------

INSTALLED = "C:\\Program Files\\" + windows_package.PRODUCT
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


class WindowsInstaller(Packaged, unittest.TestCase):
    """The MSI installed, run, upgraded and removed by Windows Installer (Wine's msiexec),
    each test in a prefix of its own."""

    def prefix(self, name):
        prefix = wine.WinePrefix(self.tmp.path(name))
        self.addCleanup(prefix.cleanup)
        return prefix

    def windows(self, prefix, *argv):
        """Runs a Windows program of `prefix` to its end: (status, standard output as LF
        text)."""
        return windows(prefix, *argv)[:2]

    def msiexec(self, prefix, action, msi):
        status, output = self.windows(prefix, "msiexec", action, wine.windows_path(msi), "/qn")
        self.assertEqual(0, status, f"msiexec {action}: {output}")

    def installed_files(self, prefix):
        folder = os.path.join(prefix.path, "drive_c", "Program Files", windows_package.PRODUCT)
        return set(os.listdir(folder)) if os.path.isdir(folder) else None

    def system_path(self, prefix):
        values = {name.lower(): data for name, (_, data) in
                  registry_values(prefix, ENVIRONMENT_KEY).items()}
        return values["path"].split(";")

    def products(self, prefix):
        """The versions of the installed products named PRODUCT."""
        status, output = self.windows(prefix, "reg", "query", UNINSTALL_KEY, "/s")
        self.assertEqual(0, status, output)
        versions, name = [], None
        for line in output.splitlines():
            if line.startswith("HKEY_"):
                name = None
            match = re.match(r"^    (DisplayName|DisplayVersion)    REG_SZ    (.*)$", line)
            if match and match[1] == "DisplayName":
                name = match[2]
            elif match and name == windows_package.PRODUCT:
                versions.append(match[2])
        return versions

    def check_service(self, prefix):
        status, output = self.windows(prefix, "sc", "query", "harkel")
        self.assertEqual(0, status, output)
        self.assertRegex(output, r"STATE\s+:\s+1\s+STOPPED")  # registered, not started
        values = registry_values(prefix, SERVICE_KEY)
        self.assertEqual(("REG_DWORD", "0x2"), values["Start"])  # automatic
        self.assertEqual(("REG_DWORD", "0x10"), values["Type"])  # a process of its own
        self.assertEqual(windows_package.SERVICE["DisplayName"], values["DisplayName"][1])
        self.assertEqual(windows_package.SERVICE["Description"], values["Description"][1])
        # Started as the service, with --service (Wine's msiexec leaves the path unquoted).
        self.assertIn(values["ImagePath"][1], (f'"{INSTALLED}\\harkel.exe" --service',
                                               f"{INSTALLED}\\harkel.exe --service"))
        self.assertEqual({"EventMessageFile": ("REG_EXPAND_SZ", INSTALLED + "\\harkel.exe"),
                          "TypesSupported": ("REG_DWORD", "0x7")},
                         registry_values(prefix, EVENT_SOURCE_KEY))

    def check_removed(self, prefix, path_before):
        self.assertIsNone(self.installed_files(prefix))
        status, output = self.windows(prefix, "sc", "query", "harkel")
        self.assertNotEqual(0, status, output)
        self.assertIsNone(registry_values(prefix, SERVICE_KEY))
        self.assertIsNone(registry_values(prefix, EVENT_SOURCE_KEY))
        self.assertEqual([], self.products(prefix))
        # The PATH as it was; Wine leaves an empty entry where the folder stood.
        self.assertEqual([entry for entry in path_before if entry],
                         [entry for entry in self.system_path(prefix) if entry])

    def test_install_run_and_uninstall(self):
        prefix = self.prefix("install-wine")
        path_before = self.system_path(prefix)
        self.msiexec(prefix, "/i", self.msi)
        self.assertEqual(PACKAGE_FILES, self.installed_files(prefix))
        self.check_service(prefix)
        self.assertEqual([windows_package.project_version()], self.products(prefix))
        # The folder once, at the end of the system's PATH; the rest as it was.
        path = self.system_path(prefix)
        self.assertEqual(path_before, path[:len(path_before)])
        self.assertEqual([INSTALLED], [entry.rstrip("\\") for entry in path[len(path_before):]
                                       if entry])

        # Both programs from the folder they were installed to, and by their names alone,
        # found on the PATH by the Command Prompt.
        for name in ("agentcheck", "harkel"):
            version = f"{name} {windows_package.project_version()}\n"
            self.assertEqual((0, version),
                             self.windows(prefix, f"{INSTALLED}\\{name}.exe", "--version"))
            self.assertEqual((0, version), self.windows(prefix, "cmd", "/c", name, "--version"))
        # With no community in the registry harkel.exe starts and ends at once.
        prefix.import_registry(None)
        status, output = self.windows(prefix, "cmd", "/c", "harkel.exe")
        self.assertEqual((1, NO_KEY), (status, output))
        # From the folder it was installed to, with the shipped registry.reg's community
        # line put to use: it listens, until Ctrl-C ends it.
        with open(os.path.join(SOURCE, "packaging", "windows", "registry.reg"),
                  encoding="utf-8") as f:
            example = f.read()
        self.assertIn(';"public"=dword:00000008\n', example)
        registry = self.tmp.path("installed.reg")
        with open(registry, "w", encoding="utf-8") as f:
            f.write(example.replace(';"public"=dword:00000008', '"public"=dword:00000008'))
        prefix.import_registry(registry)
        with prefix.process(INSTALLED + "\\harkel.exe", env=prefix.env(trap_port=0)) as proc:
            self.assertEqual([hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING],
                             proc.expect_lines(3))
            proc.signal(signal.SIGINT)
            self.assertEqual(STATUS_CONTROL_C_EXIT & 0xFF, proc.wait())

        # The MSI's service, started at the next boot as a service of automatic start,
        # writes to its own file under ProgramData. Its settings are the machine's (Wine
        # hands a service the system's environment): a trap port the system picks.
        for name, value in (("PELLAMY_TRAP_PORT", "0"), ("PELLAMY_COMPUTERNAME", "localhost")):
            self.assertEqual(0, self.windows(prefix, "reg", "add", ENVIRONMENT_KEY, "/v", name,
                                             "/d", value, "/f")[0])
        prefix.restart()
        # %ProgramData% as the service has it, which under Wine is not the consoles'.
        logs = [os.path.join(drive_path(prefix, folder), "Pellamy", "harkel", "traps.log")
                for folder in {program_data(prefix), SERVICE_PROGRAM_DATA}]
        startup = [hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING]

        def read_log():
            return [wine.unix_lines(support.read_file(log)).decode().splitlines() for log in logs
                    if os.path.exists(log)]
        support.wait_for(lambda: read_log() == [startup], SERVICE_WAIT)
        self.assertEqual([startup], read_log())

        # Uninstalled, the service is stopped and removed; its log file stays.
        self.msiexec(prefix, "/x", self.msi)
        self.check_removed(prefix, path_before)
        self.assertEqual([startup], read_log())

    def test_newer_msi_replaces_older(self):
        # A newer version of the same files: the MSI of the next major version.
        version = windows_package.project_version()
        newer_version = f"{int(version.split('.')[0]) + 1}.0.0"
        files, folders = zip_contents(self.zip)
        folder = self.tmp.path("newer")
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        newer = self.tmp.path("newer.msi")
        windows_package.write_msi(folder, newer, newer_version)

        prefix = self.prefix("upgrade-wine")
        path_before = self.system_path(prefix)
        self.msiexec(prefix, "/i", self.msi)
        self.msiexec(prefix, "/i", newer)
        self.assertEqual([newer_version], self.products(prefix))
        self.assertEqual(PACKAGE_FILES, self.installed_files(prefix))
        self.check_service(prefix)
        path = self.system_path(prefix)
        self.assertEqual(1, sum(entry.rstrip("\\") == INSTALLED for entry in path), path)
        self.msiexec(prefix, "/x", newer)
        self.check_removed(prefix, path_before)


if __name__ == "__main__":
    support.main(os.environ.get("WINDOWS_E2E_ONLY"))
