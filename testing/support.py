"""Shared helpers for the end-to-end tests (tests/e2e) and the bench (bench/): ports
without races, registry fixtures, a program under test with bounded reads of its output,
trap senders (net-snmp's snmptrap and raw datagrams, built with ber.py), skips for want
of a prerequisite, and the scripts' test runner. Standard library only. Every network
target is the loopback address; every wait has a time limit.

This folder (testing/) is on the path of every script CTest runs (PYTHONPATH); by hand:
PYTHONPATH=testing python3 tests/e2e/test_harkel.py.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import ber as berlib

LOOPBACK = "127.0.0.1"

# Generous limits for something to happen; none of them is a speed requirement.
LINE_TIMEOUT = 10.0
EXIT_TIMEOUT = 10.0
KILL_TIMEOUT = 5.0

COMMUNITIES_KEY = (
    r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\snmp\parameters"
    r"\ValidCommunities"
)


def free_udp_port():
    """A UDP port that was free on the loopback address a moment ago. Another process
    may bind it before whoever it is meant for does: to bind it, go through
    on_free_port; as a port that nobody answers on, it does as it is."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


class PortTaken(Exception):
    """The port handed to a start of on_free_port was taken before it could be bound."""


PORT_ATTEMPTS = 5


def on_free_port(start, attempts=PORT_ATTEMPTS):
    """Returns start(port) for a loopback UDP port that was free a moment ago. Another
    process may take the port between the pick and the bind; start then raises
    PortTaken (after cleaning up after itself), and another port is tried, up to
    `attempts` times in all."""
    for attempt in range(attempts):
        try:
            return start(free_udp_port())
        except PortTaken:
            if attempt == attempts - 1:
                raise
    raise PortTaken("no attempt made")


def udp_sockets(pid="self"):
    """The UDP sockets, IPv4 and IPv6, of the network namespace of process `pid`, as its
    /proc/<pid>/net/udp{,6} shows them: one dict each, with its local `port`, `inode`,
    `queued` (bytes waiting to be read) and `drops` (datagrams dropped for want of room)."""
    sockets = []
    for table in ("udp", "udp6"):
        try:
            with open(f"/proc/{pid}/net/{table}", encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 12:
                sockets.append({"port": int(fields[1].rsplit(":", 1)[1], 16),
                                "queued": int(fields[4].split(":")[1], 16),
                                "inode": fields[9], "drops": int(fields[12])})
    return sockets


def udp_ports_of(pid):
    """The local ports of the UDP sockets that process `pid` has bound (IPv4 and IPv6),
    found by the inodes of its socket descriptors in its /proc/<pid>/net/udp{,6}."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except OSError:
        return set()
    return {sock["port"] for sock in udp_sockets(pid) if sock["inode"] in inodes}


def listening_port(pid, exclude=(), timeout=LINE_TIMEOUT):
    """The one UDP port that process `pid` has bound besides those of `exclude`: where a
    program started with PELLAMY_TRAP_PORT=0 receives traps. Waits up to `timeout` for
    it; AssertionError when there is none, or more than one."""
    ports = wait_for(lambda: udp_ports_of(pid) - set(exclude), timeout)
    if len(ports) != 1:
        raise AssertionError(f"process {pid} has bound the UDP ports {sorted(ports)} "
                             f"besides {sorted(exclude)}, not one")
    return ports.pop()


def activation_socket():
    """A dual-stack UDP socket on a free port, as systemd's harkel.socket makes one for
    a service manager to pass, with the receive buffer it asks for (ReceiveBuffer=32M;
    past rmem_max where this process may)."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    sock.bind(("::", 0))
    return sock


# The start of a command line that runs the rest as a service manager runs a program it
# passes sockets to: with LISTEN_PID the program's own process id (the shell becomes
# the program). LISTEN_FDS is the caller's to set.
WITH_LISTEN_PID = ("sh", "-c", 'export LISTEN_PID=$$; exec "$@"', "sh")


def passing(fd):
    """subprocess.Popen options that pass the descriptor `fd` to the child as a service
    manager passes a socket: at descriptor 3, inherited."""
    def place():
        if fd != 3:
            os.dup2(fd, 3)
        os.set_inheritable(3, True)
    return {"close_fds": False, "preexec_fn": place}


def hold_udp_port():
    """A UDP socket bound to a free port on every IPv4 address, so that nobody else can
    bind it. Returns (socket, port); close the socket when done."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    return sock, sock.getsockname()[1]


def _reg_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _reg_value(name, value):
    """One value line of a .reg file: str -> string (REG_SZ), int -> dword
    (REG_DWORD), bytes -> hex (REG_BINARY)."""
    left = "@" if name == "@" else _reg_text(name)
    if isinstance(value, bool) or value is None:
        raise TypeError("registry values are str, int or bytes")
    if isinstance(value, str):
        return f"{left}={_reg_text(value)}"
    if isinstance(value, int):
        return f"{left}=dword:{value & 0xFFFFFFFF:08x}"
    if isinstance(value, (bytes, bytearray)):
        return f"{left}=hex:" + ",".join(f"{b:02x}" for b in value)
    raise TypeError("registry values are str, int or bytes")


def write_registry(path, community="public", extra_keys=None, *, communities_key=True,
                   community_values=None):
    """Writes a registry export (.reg, version 5.00, UTF-8) to `path` and returns it.

    community        -- value "1" of the ValidCommunities key; None leaves "1" out.
    communities_key  -- False leaves the ValidCommunities key out altogether.
    community_values -- further values of that key, {name: value}.
    extra_keys       -- {key path: {value name: value}}; a path without the
                        HKEY_LOCAL_MACHINE root is taken as under it. Values are str
                        (REG_SZ), int (REG_DWORD) or bytes (REG_BINARY).
    """
    lines = ["Windows Registry Editor Version 5.00", ""]
    if communities_key:
        lines.append(f"[{COMMUNITIES_KEY}]")
        if community is not None:
            lines.append(_reg_value("1", community))
        for name, value in (community_values or {}).items():
            lines.append(_reg_value(name, value))
        lines.append("")
    for key, values in (extra_keys or {}).items():
        if not key.upper().startswith("HKEY_"):
            key = "HKEY_LOCAL_MACHINE\\" + key
        lines.append(f"[{key}]")
        for name, value in values.items():
            lines.append(_reg_value(name, value))
        lines.append("")
    with open(path, "w", encoding="utf-8", newline="\r\n") as out:
        out.write("\n".join(lines) + "\n")
    return path


def _wrapped_hex(left, data):
    """A hex value line as the registry editor writes it: `left` (say "Data"=hex:)
    and the bytes, wrapped with \ before 80 columns, continuation lines indented."""
    items = [f"{b:02x}" for b in data]
    lines, line = [], left
    for i, item in enumerate(items):
        piece = item + ("," if i < len(items) - 1 else "")
        if len(line) + len(piece) > 77:
            lines.append(line + "\\")
            line = "  "
        line += piece
    lines.append(line)
    return "\n".join(lines) + "\n"


_FILLER_DATA = _wrapped_hex('"Data"=hex:', bytes(range(60)))
_FILLER_PATH = _wrapped_hex('"Path"=hex(2):',
                            "%SystemRoot%\\system32\\filler.dll\0".encode("utf-16-le"))


def _filler_keys(first, count):
    """Text of `count` keys as an export of a whole machine has them: class keys with
    a default value, strings, numbers, wrapped hex data and an expandable string."""
    return "".join(
        f"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{{{n:08X}-0000-4000-8000-"
        f"00C04FD91A{n % 256:02X}}}\\InprocServer32]\n"
        f"@=\"Filler class number {n}\"\n"
        "\"ThreadingModel\"=\"Both\"\n"
        f"\"Flags\"=dword:{n & 0xFFFFFFFF:08x}\n"
        + _FILLER_DATA + _FILLER_PATH + "\n"
        for n in range(first, first + count))


def write_large_registry(path, size, encoding="utf-8", community="public"):
    """Writes a registry export of at least `size` bytes to `path` and returns it: the
    header, then filler keys, with the ValidCommunities key (value "1" = `community`)
    some 64 KiB before the end. encoding "utf-8", or "utf-16" for UTF-16LE with a byte
    order mark as the Windows registry editor writes it. Lines end with CR LF."""
    codec = "utf-16-le" if encoding == "utf-16" else "utf-8"
    unit = 2 if codec == "utf-16-le" else 1
    with open(path, "wb") as out:
        def write(text):
            data = text.replace("\n", "\r\n").encode(codec)
            out.write(data)
            return len(data)

        written = out.write(b"\xff\xfe") if codec == "utf-16-le" else 0
        written += write("Windows Registry Editor Version 5.00\n\n")
        tail = 64 * 1024
        n = 0
        while written < size - tail:
            written += write(_filler_keys(n, 200))
            n += 200
        written += write(f"[{COMMUNITIES_KEY}]\n{_reg_value('1', community)}\n\n")
        while written < size:
            written += write(_filler_keys(n, max(1, 50 // unit)))
            n += max(1, 50 // unit)
    return path


def program_env(registry, trap_port=None, snmp_port=None, computer_name="localhost",
                base=None, **extra):
    """The environment for one of the programs: the registry file (None: none, as for
    the Windows edition, which reads the system's registry), the computer name
    (localhost resolves without DNS), the trap and agent ports, on top of `base` (by
    default this process's environment)."""
    env = dict(os.environ if base is None else base)
    if registry is None:
        env.pop("PELLAMY_REGISTRY", None)
    else:
        env["PELLAMY_REGISTRY"] = str(registry)
    env["PELLAMY_COMPUTERNAME"] = computer_name
    if trap_port is not None:
        env["PELLAMY_TRAP_PORT"] = str(trap_port)
    if snmp_port is not None:
        env["PELLAMY_SNMP_PORT"] = str(snmp_port)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def program_path(variable):
    """The path of a built program from the environment (HARKEL, AGENTCHECK)."""
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        raise RuntimeError(f"{variable} does not name a built program: {path!r}")
    return path


class Process:
    """A program under test. Its output is read in the background; the expect_*
    methods wait for it with a time limit. Use as a context manager: on leaving, the
    process is stopped (SIGTERM, then SIGKILL after a bounded wait) by its own PID.

    stdin=True gives a pipe to write() to, a file descriptor (a terminal, say) is used
    as it is; otherwise standard input is /dev/null. new_session=True starts it as the
    leader of a process group of its own, which signal_group() signals as a terminal's
    Ctrl-C would.
    """

    def __init__(self, argv, env=None, stdin=False, new_session=False):
        self._buffer = b""
        self._eof = False
        self._cond = threading.Condition()
        self._proc = subprocess.Popen(
            argv,
            env=env,
            stdin=(stdin if not isinstance(stdin, bool)
                   else subprocess.PIPE if stdin else subprocess.DEVNULL),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=new_session,
        )
        self._group = new_session
        self.pid = self._proc.pid
        self._stderr = b""
        self._stderr_eof = False
        self._stderr_read = 0  # how much of it expect_stderr_line has consumed
        self._reader = threading.Thread(target=self._read, args=(self._proc.stdout, "_buffer"),
                                        daemon=True)
        self._reader.start()
        self._stderr_reader = threading.Thread(target=self._read,
                                               args=(self._proc.stderr, "_stderr"), daemon=True)
        self._stderr_reader.start()

    def _read(self, stream, into):
        """Reads `stream` to its end into the attribute `into` (_buffer: standard output,
        whose end sets _eof; _stderr: standard error, whose end sets _stderr_eof), each
        piece as _translate gives it."""
        fd = stream.fileno()
        held = b""
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if chunk:
                    data, held = self._translate(held + chunk)
                    setattr(self, into, getattr(self, into) + data)
                else:
                    setattr(self, into, getattr(self, into) + held)
                    if into == "_buffer":
                        self._eof = True
                    else:
                        self._stderr_eof = True
                self._cond.notify_all()
            if not chunk:
                return

    def _translate(self, data):
        """The bytes read as the tests see them, and a tail to hold back until the next
        piece: here all of it as it came."""
        return data, b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- output -----------------------------------------------------------------
    def read_line(self, timeout=LINE_TIMEOUT):
        """The next line without its line end, or None when none came in time or the
        output ended first (a partial last line is returned once the output ends)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                at = self._buffer.find(b"\n")
                if at >= 0:
                    line, self._buffer = self._buffer[:at], self._buffer[at + 1:]
                    return line.decode("utf-8", "replace")
                if self._eof:
                    if self._buffer:
                        line, self._buffer = self._buffer, b""
                        return line.decode("utf-8", "replace")
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def expect_line(self, timeout=LINE_TIMEOUT):
        """The next line; AssertionError when none comes in time or the output ends."""
        line = self.read_line(timeout)
        if line is None:
            raise AssertionError(
                f"no line within {timeout}s (running={self.running()}, "
                f"pending={self.pending()!r}, stderr={self.stderr()!r})")
        return line

    def expect_lines(self, count, timeout=LINE_TIMEOUT):
        return [self.expect_line(timeout) for _ in range(count)]

    def expect_text(self, text, timeout=LINE_TIMEOUT):
        """Waits until the unread output holds `text` (a prompt without a line end, say)
        and consumes everything up to and including it; returns what stood before it."""
        wanted = text.encode("utf-8")
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                at = self._buffer.find(wanted)
                if at >= 0:
                    before = self._buffer[:at]
                    self._buffer = self._buffer[at + len(wanted):]
                    return before.decode("utf-8", "replace")
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError(
                        f"{text!r} not seen within {timeout}s; pending={self._buffer!r}")
                self._cond.wait(left)

    def pending(self):
        """Output received and not yet read."""
        with self._cond:
            return self._buffer.decode("utf-8", "replace")

    def rest(self, timeout=EXIT_TIMEOUT):
        """Everything still to come, once the output ends (waits at most `timeout`)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"output did not end within {timeout}s")
                self._cond.wait(left)
            text, self._buffer = self._buffer, b""
            return text.decode("utf-8", "replace")

    def stderr(self):
        """Everything written to standard error so far; once the process has ended,
        everything it wrote there, read to the end (waiting at most EXIT_TIMEOUT for the
        reader, which may lag behind the exit)."""
        with self._cond:
            if self._proc.poll() is not None:
                deadline = time.monotonic() + EXIT_TIMEOUT
                while not self._stderr_eof:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._cond.wait(left)
            return self._stderr.decode("utf-8", "replace")

    def expect_stderr_line(self, timeout=LINE_TIMEOUT):
        """The next line of standard error not yet taken by this method, without its line
        end; AssertionError when none comes in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                at = self._stderr.find(b"\n", self._stderr_read)
                if at >= 0:
                    line = self._stderr[self._stderr_read:at]
                    self._stderr_read = at + 1
                    return line.decode("utf-8", "replace")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line on standard error within {timeout}s; "
                                         f"stderr={self._stderr!r}")
                self._cond.wait(left)

    # -- input ------------------------------------------------------------------
    def write(self, text):
        self._proc.stdin.write(text.encode("utf-8"))
        self._proc.stdin.flush()

    def close_stdin(self):
        if self._proc.stdin:
            self._proc.stdin.close()

    # -- lifetime ---------------------------------------------------------------
    def running(self):
        return self._proc.poll() is None

    def wait(self, timeout=EXIT_TIMEOUT):
        """The exit status (negative: the signal that ended it); AssertionError when it
        is still running after `timeout`."""
        try:
            return self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout}s") from None

    def signal(self, number):
        if self.running():
            os.kill(self.pid, number)

    def signal_group(self, number):
        """Signals every process of the group this process leads (new_session=True)."""
        if not self._group:
            raise ValueError("the process was not started with a group of its own")
        if self.running():
            os.killpg(self.pid, number)

    def stop(self, timeout=KILL_TIMEOUT):
        """Stops the process by its PID (SIGTERM, then SIGKILL) and returns its status."""
        if self._proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self._proc.wait(timeout)
        if self._proc.stdin:
            try:
                self._proc.stdin.close()
            except OSError:
                pass
        self._reader.join(timeout)
        self._stderr_reader.join(timeout)
        for stream in (self._proc.stdout, self._proc.stderr):
            if stream:
                stream.close()
        return self._proc.returncode


def wait_for(predicate, timeout=LINE_TIMEOUT, interval=0.02):
    """Polls `predicate` until it is true or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_file(path):
    """The bytes of the file at `path`; empty when it cannot be read (not there yet)."""
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError:
        return b""


def status_kib(pid, field="VmRSS"):
    """A memory figure of process `pid` in KiB, as /proc/<pid>/status shows it: VmRSS
    (resident now), VmHWM (its peak) and so on; 0 when it is not shown (a process that
    has ended)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _check_loopback(host):
    if not (host.startswith("127.") or host in ("::1", "localhost")):
        raise ValueError(f"only loopback is a target, not {host}")


def send_trap(port, *, version="1", enterprise=".1.3.6.1.4.1.121.3", agent="10.0.0.5",
              generic=6, specific=1, uptime=100, trap_oid=None, varbinds=(),
              community="public", host=LOOPBACK, inform=False):
    """Sends one trap with net-snmp's snmptrap to host:port (loopback only) and waits
    for snmptrap to end; raises when it fails.

    version "1": enterprise, agent (an address carried in the trap only), generic,
    specific and uptime fill the Trap-PDU. version "2c": uptime and trap_oid.
    varbinds: (oid, type letter, value) as snmptrap takes them, e.g. ("...", "i", "7").
    inform: send a version 2c InformRequest instead, tried once: snmptrap then fails
    unless the receiver answers with its Response within the time limit.
    """
    _check_loopback(host)
    argv = ["snmptrap", "-v", version, "-m", "", "-M", "/dev/null", "-c", community]
    if inform:
        argv += ["-Ci", "-r", "0", "-t", str(int(EXIT_TIMEOUT / 2))]
    argv.append(f"udp6:[{host}]:{port}" if ":" in host else f"{host}:{port}")
    if version == "1":
        argv += [enterprise, agent, str(generic), str(specific), str(uptime)]
    else:
        if trap_oid is None:
            raise ValueError("a version 2c trap needs trap_oid")
        argv += [str(uptime), trap_oid]
    for oid, kind, value in varbinds:
        argv += [oid, kind, str(value)]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=EXIT_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"snmptrap failed ({result.returncode}): "
                           f"{result.stderr.decode(errors='replace')}")


def send_datagram(data, port, host=LOOPBACK):
    """Sends `data` as one UDP datagram to host:port (loopback only)."""
    _check_loopback(host)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.sendto(bytes(data), (host, port))


def send_datagrams(datagrams, port, host=LOOPBACK):
    """Sends each of `datagrams` from one socket, back to back."""
    _check_loopback(host)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        for data in datagrams:
            sock.sendto(bytes(data), (host, port))


# -- datagrams built by hand: ber.py's encoders, under the names the tests know ---------

ber = berlib.encode
ber_length = berlib.encode_length
ber_integer = berlib.encode_integer
# Counter, Gauge, TimeTicks: ber_unsigned(value, tag), unsigned with a leading zero where
# the top bit is set.
ber_unsigned = berlib.encode_integer
ber_oid = berlib.encode_oid
v1_trap = berlib.v1_trap


# -- skips and the runner ----------------------------------------------------------

def prerequisites_required():
    """Whether a missing prerequisite fails a test instead of skipping it: scripts/test
    sets PELLAMY_REQUIRE_PREREQUISITES, since a test that it skips checks nothing."""
    return os.environ.get("PELLAMY_REQUIRE_PREREQUISITES", "") not in ("", "0")


def require(test, condition, reason):
    """Goes on when `condition` holds; otherwise skips `test` with `reason`, or fails it
    when prerequisites are required."""
    if condition:
        return
    if prerequisites_required():
        test.fail(f"missing prerequisite (PELLAMY_REQUIRE_PREREQUISITES is set): {reason}")
    test.skipTest(reason)


# The exit status of a run whose every test was skipped: CTest shows the script as
# skipped (SKIP_RETURN_CODE), not as passed.
ALL_SKIPPED = 77


class _Listing(unittest.TestProgram):
    """A TestProgram that selects its tests and runs none of them."""

    def runTests(self):
        pass


def _test_ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _test_ids(item)
        else:
            yield item.id()


def _list_tests(argv, path):
    """Writes to `path`, as JSON, the ids of every test of the script's own TestCase
    classes ("all") and of those a run with `argv` would run ("selected")."""
    module = sys.modules["__main__"]
    loader = unittest.TestLoader()
    every = []
    for value in vars(module).values():
        if (isinstance(value, type) and issubclass(value, unittest.TestCase)
                and value.__module__ == module.__name__):
            every += _test_ids(loader.loadTestsFromTestCase(value))
    selected = _test_ids(_Listing(module="__main__", argv=argv, exit=False).test)
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"all": sorted(every), "selected": sorted(selected)}, out)


# LIST_TESTS, when set in the environment, names a file: the script then lists its tests
# there instead of running them (tests/e2e/check_groups.py).
LIST_TESTS = "PELLAMY_E2E_LIST_TESTS"


def main(pattern=None):
    """Runs the calling script's tests as unittest.main does, with the script's own
    arguments (verbosely; `pattern` as -k selects some). Exits with 0 when they passed;
    1 when one failed, or when no test ran at all (a selection that matches nothing
    checked nothing); ALL_SKIPPED when every test was skipped (each with its reason
    printed)."""
    argv = list(sys.argv)
    if pattern:
        argv += ["-k", pattern]
    if os.environ.get(LIST_TESTS):
        _list_tests(argv, os.environ[LIST_TESTS])
        sys.exit(0)
    program = unittest.main(module="__main__", argv=argv, verbosity=2, exit=False)
    result = program.result
    ran = result.testsRun - len(result.skipped)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    print(f"{ran - failed} passed, {failed} failed, {len(result.skipped)} skipped")
    if result.testsRun == 0:
        print(f"no test ran (selection {pattern!r})" if pattern else "no test ran",
              file=sys.stderr)
        sys.exit(1)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(ALL_SKIPPED if ran == 0 else 0)


class TempDir:
    """A temporary directory removed on leaving; `path(name)` joins a name to it."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pellamy-e2e-")
        self.name = self._dir.name

    def path(self, name):
        return os.path.join(self.name, name)

    def cleanup(self):
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False
