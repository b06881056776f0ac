"""The trap receivers under measurement, each started fresh for a case, writing one report
per trap to a file: harkel (its text form, --json, on a socket it is passed, and
harkel.exe under Wine), net-snmp's snmptrapd, and the receivers of bench/ on the npm
registry's net-snmp package and on pysnmp 4."""

import ctypes
import os
import re
import signal
import subprocess
import time

import wine
from measure import CORES, LOOPBACK, pinned, proc_cpu_seconds, proc_switches
from support import (WITH_LISTEN_PID, free_udp_port, passing, program_env, read_file,
                     status_kib, wait_for, write_registry)

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

HARKEL_SEQ = re.compile(rb"^\.1\.0 = INTEGER - (-?\d+)$", re.M)
TRAPD_SEQ = re.compile(rb"\.121\.3\.1\.0 = INTEGER: (-?\d+)")

# harkel --json: one record per trap, the sequence number its first binding's value.
JSON_SEQ = re.compile(rb'"oid":"1\.3\.6\.1\.4\.1\.121\.3\.1\.0","type":"INTEGER","value":(-?\d+)')

# The lines of the Node.js and pysnmp receivers: "TRAP ... 1.3.6.1.4.1.121.3.1.0=N ...".
PEER_SEQ = re.compile(rb" 1\.3\.6\.1\.4\.1\.121\.3\.1\.0=(-?\d+)")

# snmptrapd's whole configuration: take every trap, keep no notification log, one line
# per trap with its bindings.
TRAPD_CONF = ("disableAuthorization yes\n"
              "doNotRetainNotificationLogs yes\n"
              "format1 TRAP %v\\n\n"
              "format2 TRAP %v\\n\n")

RECEIVERS = ("harkel", "snmptrapd", "net-snmp (npm)", "pysnmp")

# The name of harkel's receiving thread; its main thread, which shows the traps, bears
# the program's.
RECEIVER_THREAD = "trap receiver"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 0x01, 0x02


class Receiver:
    """A trap receiver under measurement, writing one report per trap to a file."""

    name = ""
    trap_text = b""  # what starts each trap's line
    seq_pattern = None

    def __init__(self, workdir, tag):
        self.dir = os.path.join(workdir, f"{self.name.split()[0]}-{tag}")
        os.makedirs(self.dir, exist_ok=True)
        self.out = os.path.join(self.dir, "traps.log")
        self.port = free_udp_port()
        self.proc = None
        self._offset = 0
        self._count = 0
        self._punched = 0
        self._tail = b""

    def command(self):
        raise NotImplementedError

    def env(self):
        return dict(os.environ)

    def ready(self):
        raise NotImplementedError

    def popen_options(self):
        """What else the receiver's Popen needs (a descriptor to inherit, say)."""
        return {}

    def launch(self, interval=0.05):
        """Starts the receiver and waits until it is ready, polling every `interval`."""
        self.argv = self.command()
        with open(self.out, "wb") as out, open(os.path.join(self.dir, "stderr"), "wb") as err:
            self.proc = subprocess.Popen(pinned(self.argv, "receiver"), env=self.env(),
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         cwd=self.dir, **self.popen_options())
        if not wait_for(lambda: self.proc.poll() is None and self.ready(), 20, interval):
            raise RuntimeError(f"{self.name} did not start: "
                               f"{read_file(os.path.join(self.dir, 'stderr'))[-2000:]!r}")
        return self

    def start(self):
        self.launch()
        # A moment for start-up to finish after the ready line.
        time.sleep(0.5)
        return self

    def count(self, data=None):
        """The traps in the output: `data`, or the file as it is now."""
        data = read_file(self.out) if data is None else data
        return (b"\n" + data).count(b"\n" + self.trap_text)

    def sequences(self, data):
        """The sequence numbers the traps of the output `data` show, in order."""
        return [int(n) for n in self.seq_pattern.findall(data)]

    def count_stream(self, punch=False):
        """The traps shown so far, reading only what was written since the last call.
        With `punch`, the disk blocks already counted are given back (the file keeps
        its size, with a hole where they were), so a long run needs little disk."""
        with open(self.out, "r+b") as source:
            source.seek(self._offset)
            while True:
                data = source.read(64 << 20)
                if not data:
                    break
                self._offset += len(data)
                # Each piece counted starts at the start of a line.
                data = self._tail + data
                cut = data.rfind(b"\n") + 1
                self._count += (b"\n" + data[:cut]).count(b"\n" + self.trap_text)
                self._tail = data[cut:]
            if punch:
                upto = (self._offset - len(self._tail)) & ~0xFFFFF
                if upto > self._punched:
                    _libc.fallocate(source.fileno(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                    self._punched, upto - self._punched)
                    self._punched = upto
        return self._count

    def settle(self, expected, quiet=2.0, limit=120, stream=False):
        """Waits until `expected` traps are shown or the output stops growing for
        `quiet` seconds; at most `limit` seconds."""
        deadline = time.monotonic() + limit
        last_size, last_change = -1, time.monotonic()
        while time.monotonic() < deadline:
            size = os.path.getsize(self.out)
            if size != last_size:
                last_size, last_change = size, time.monotonic()
                shown = self.count_stream(punch=True) if stream else self.count()
                if shown >= expected:
                    return
            elif time.monotonic() - last_change >= quiet:
                return
            time.sleep(0.2)

    def cpu(self):
        return proc_cpu_seconds(self.proc.pid)

    def switches(self):
        return proc_switches(self.proc.pid)

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS")

    def hwm(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)


class Harkel(Receiver):
    name = "harkel"
    trap_text = b"harkel: trap generic="
    seq_pattern = HARKEL_SEQ

    def __init__(self, workdir, tag, program):
        super().__init__(workdir, tag)
        self.program = program
        self.registry = write_registry(os.path.join(self.dir, "registry.reg"), "public")

    def command(self):
        return [self.program]

    def env(self):
        return program_env(self.registry, trap_port=self.port)

    def ready(self):
        return b"harkel: listening for traps" in read_file(self.out)


class HarkelJson(Harkel):
    """harkel --json: one JSON record per trap on standard output, its start-up lines on
    standard error."""

    name = "harkel --json"
    trap_text = b'{"received":'
    seq_pattern = JSON_SEQ

    def command(self):
        return [self.program, "--json"]

    def ready(self):
        return b"harkel: listening for traps" in read_file(os.path.join(self.dir, "stderr"))


class ActivatedHarkel(Harkel):
    """harkel on a UDP socket that this script holds and passes to it as systemd passes
    harkel.socket's: descriptor 3, LISTEN_FDS=1, LISTEN_PID its own id (set by the shell
    that becomes harkel)."""

    name = "harkel (socket activation)"

    def __init__(self, workdir, tag, program, sock):
        super().__init__(workdir, tag, program)
        self.sock = sock
        self.port = sock.getsockname()[1]

    def command(self):
        return [*WITH_LISTEN_PID, self.program]

    def env(self):
        # PELLAMY_TRAP_PORT is not read when the socket is passed; were it read, the
        # listen would fail rather than bind a port of its own.
        return program_env(self.registry, trap_port="none", LISTEN_FDS="1")

    def popen_options(self):
        return passing(self.sock.fileno())


class WineHarkel(Harkel):
    """harkel.exe, the Windows edition, under Wine in a private copy of the build's
    prefix (testing/wine.py), its registry imported with regedit. The program and the
    prefix's wine server, which does part of its work, run on the receivers' cores; its
    CPU and context switches are those of both."""

    name = "harkel.exe (Wine)"
    seq_pattern = re.compile(rb"^\.1\.0 = INTEGER - (-?\d+)\r?$", re.M)

    def __init__(self, workdir, tag, program, base_prefix):
        super().__init__(workdir, tag, program)
        self.wine = wine.WinePrefix(os.path.join(self.dir, "prefix"), base_prefix)
        try:
            os.sched_setaffinity(self.wine.server_pid(), CORES["receiver"])
            self.wine.import_registry(self.registry)
        except BaseException:
            self.wine.cleanup()
            raise

    def command(self):
        return self.wine.argv(self.program)

    def start(self):
        try:
            return super().start()
        except BaseException:
            self.wine.cleanup()
            raise

    def env(self):
        return self.wine.env(trap_port=self.port)

    def cpu(self):
        return proc_cpu_seconds(self.proc.pid) + proc_cpu_seconds(self.wine.server_pid())

    def switches(self):
        return [a + b for a, b in zip(proc_switches(self.proc.pid),
                                      proc_switches(self.wine.server_pid()))]

    def stop(self):
        super().stop()
        self.wine.cleanup()


class Snmptrapd(Receiver):
    name = "snmptrapd"
    trap_text = b"TRAP "
    seq_pattern = TRAPD_SEQ

    def __init__(self, workdir, tag):
        super().__init__(workdir, tag)
        self.conf = os.path.join(self.dir, "snmptrapd.conf")
        with open(self.conf, "w") as conf:
            conf.write(TRAPD_CONF)
        self.persistent = os.path.join(self.dir, "persist")
        os.makedirs(self.persistent, exist_ok=True)

    def command(self):
        return ["/usr/sbin/snmptrapd", "-f", "-C", "-c", self.conf, "-n", "-Lf", self.out,
                f"udp:{LOOPBACK}:{self.port}"]

    def env(self):
        env = dict(os.environ)
        env["SNMP_PERSISTENT_DIR"] = self.persistent
        return env

    def ready(self):
        return b"NET-SNMP version" in read_file(self.out)


class PeerScript(Receiver):
    """A receiver of bench/ on another SNMP library: "listening" once it is bound, then
    one "TRAP ..." line per trap (see PEER_SEQ)."""

    trap_text = b"TRAP "
    seq_pattern = PEER_SEQ

    def ready(self):
        return b"listening\n" in read_file(self.out)


class NpmNetSnmp(PeerScript):
    """bench/npm_trap_receiver.js: the npm net-snmp package's receiver on Node.js."""

    name = "net-snmp (npm)"

    def __init__(self, workdir, tag, modules):
        super().__init__(workdir, tag)
        self.modules = modules

    def command(self):
        return ["node", os.path.join(BENCH_DIR, "npm_trap_receiver.js"), str(self.port)]

    def env(self):
        return dict(os.environ, NODE_PATH=self.modules)


class Pysnmp(PeerScript):
    """bench/pysnmp_trap_receiver.py: pysnmp 4's notification receiver, run by the
    system's Python, where Debian's python3-pysnmp4 is."""

    name = "pysnmp"

    def command(self):
        return ["/usr/bin/python3", os.path.join(BENCH_DIR, "pysnmp_trap_receiver.py"),
                str(self.port)]

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return env


def make_receivers(args, harkel, workdir):
    makers = {
        "harkel": lambda tag: Harkel(workdir, tag, harkel),
        "snmptrapd": lambda tag: Snmptrapd(workdir, tag),
        "net-snmp (npm)": lambda tag: NpmNetSnmp(workdir, tag, args.node_modules),
        "pysnmp": lambda tag: Pysnmp(workdir, tag),
    }
    return [(name, makers[name]) for name in RECEIVERS if name in args.receivers]


def on_port(receiver, port):
    """`receiver`, made to listen on `port`, the one of every instance of a restart run."""
    receiver.port = port
    return receiver
