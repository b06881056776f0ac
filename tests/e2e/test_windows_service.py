"""The Windows edition end to end: harkel.exe as the service harkel of Wine's service
control manager, in a prefix of its own (see HarkelService).

Environment: that of test_windows.py, and SERVICE_CONTROL_EXE, the tests' tool that sends
a service a control code (tests/windows/service_control.cpp).
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

import support
import test_harkel as hk  # the expected lines of the monitor
import wine
from test_windows import FIXTURES, NO_KEY, program

SOURCE = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "packaging", "windows"))

import windows_package  # noqa: E402  (the service's registration as the packages make it)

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


if __name__ == "__main__":
    support.main(os.environ.get("WINDOWS_E2E_ONLY"))
