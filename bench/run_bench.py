#!/usr/bin/env python3
"""Side-by-side measurements of harkel against the trap receivers a user would pick
(net-snmp's snmptrapd, the npm registry's net-snmp package on Node.js, pysnmp 4), with
one burst for harkel.exe, the Windows edition, under Wine; of the traps lost across
restarts under load (harkel on a socket it is passed, as systemd's harkel.socket
passes it, harkel on a port of its own, and snmptrapd); of agentcheck's walk against
snmpwalk; and of harkel's start-up (time and memory) on large registry exports, on this
machine. Run through scripts/bench, which installs the peers and builds the programs
first. Writes a Markdown report (bench/RESULTS.md by default) and two charts: the
delivered share against the offered rate (bench/delivery.png) and the CPU per trap
against the rate (bench/cpu.png).

The receivers and the senders run pinned to cores of their own (taskset), this script
on others; CPU is the user + system time of the receiving process, all its threads,
read from the scheduler's own count (/proc/PID/task/*/schedstat), not wall time.

Every target is the loopback address; every wait is bounded.
"""

import argparse
import ctypes
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# The end-to-end tests' helpers: free loopback ports, bounded polling, the programs'
# registry files and environment, /proc's memory figures.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support import (WITH_LISTEN_PID, activation_socket, free_udp_port, passing,  # noqa: E402
                     program_env, read_file, status_kib, wait_for, write_large_registry,
                     write_registry)
import wine  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
LOOPBACK = "127.0.0.1"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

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
# What each of harkel's threads may spend on a trap under the most the senders offer.
THREAD_TARGET_US = 1.2
# The rates a monitor lives at, where harkel must cost no more than the best peer.
QUIET_RATES = (1000, 5000)
LABELS = {"harkel": "harkel", "snmptrapd": "net-snmp snmptrapd",
          "net-snmp (npm)": "net-snmp of npm (Node.js)", "pysnmp": "pysnmp 4"}

# Where this script, the receivers and the senders run (see pick_cores).
CORES = {"control": [], "receiver": [], "sender": []}


def log(text):
    print(text, file=sys.stderr, flush=True)


def pick_cores(args):
    """Fixed cores: by default the last two of the machine for the senders, the two
    before them for the receiver (harkel's receiving thread and the thread that shows
    the traps, Node.js's helper threads), and the rest for this script and the
    product simulator. With fewer than six cores everything shares them all."""
    available = sorted(os.sched_getaffinity(0))
    if args.receiver_cores:
        CORES["receiver"] = [int(c) for c in args.receiver_cores.split(",")]
    if args.sender_cores:
        CORES["sender"] = [int(c) for c in args.sender_cores.split(",")]
    if len(available) < 6:
        CORES["sender"] = CORES["sender"] or available
        CORES["receiver"] = CORES["receiver"] or available
    else:
        CORES["sender"] = CORES["sender"] or available[-2:]
        CORES["receiver"] = CORES["receiver"] or [
            c for c in available if c not in CORES["sender"]][-2:]
    used = set(CORES["receiver"]) | set(CORES["sender"])
    CORES["control"] = [c for c in available if c not in used] or available
    os.sched_setaffinity(0, CORES["control"])


def pinned(argv, role, index=None):
    cores = CORES[role]
    if index is not None:
        cores = [cores[index % len(cores)]]
    return ["taskset", "-c", ",".join(str(c) for c in cores)] + argv


def proc_tick_seconds(pid):
    """utime + stime of a process (every thread, living or ended), in seconds, to the
    clock tick."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def proc_cpu_seconds(pid):
    """CPU time of a running process: the scheduler's nanosecond count summed over its
    threads, or the tick count where that is higher (a thread that ended takes its
    nanoseconds with it) or cannot be read."""
    total_ns = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                    total_ns += int(stat.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    except OSError:
        pass
    return max(total_ns / 1e9, proc_tick_seconds(pid))


def proc_thread_cpu(pid):
    """CPU time of each thread of a running process by its name (threads of one name
    summed), in seconds, from the scheduler's nanosecond counts."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm, \
                    open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                name = comm.read().strip()
                threads[name] = threads.get(name, 0.0) + int(stat.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return threads


def proc_switches(pid):
    """Voluntary and involuntary context switches of every thread of a process."""
    voluntary = involuntary = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
        except OSError:
            pass
    return voluntary, involuntary


def udp_drops(port):
    """The kernel's drop count of the IPv4 and IPv6 UDP sockets bound to `port`."""
    total = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        total += int(fields[-1])
        except OSError:
            pass
    return total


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


class BusyCores:
    """A machine busy with other work, as far as the receivers see it: a spinning process
    on each receiver core, scheduled SCHED_IDLE, so that it gets a core only while nothing
    else wants it. The cores never idle, so a receiver woken there pays no wake-up of an
    idle core; its own CPU is counted as ever, and the spinners' is not."""

    SPIN = "while True: pass"

    def __enter__(self):
        self.procs = [subprocess.Popen(["taskset", "-c", str(core), "chrt", "--idle", "0",
                                        sys.executable, "-c", self.SPIN],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                      for core in CORES["receiver"]]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait(10)


def sender_argv(sender, port, count=0, rate=0, start=1, seconds=0):
    argv = [sender, "--port", str(port), "--start", str(start)]
    if count:
        argv += ["--count", str(count)]
    if rate:
        argv += ["--rate", str(rate)]
    if seconds:
        argv += ["--seconds", str(seconds)]
    return argv


def sender_result(stdout):
    fields = dict(item.split("=") for item in stdout.split())
    return int(fields["sent"]), float(fields["seconds"]), float(fields["rate"])


def send_traps(sender, port, count, rate=0, start=1):
    result = subprocess.run(pinned(sender_argv(sender, port, count, rate, start), "sender", 0),
                            capture_output=True, text=True, timeout=900)
    if result.returncode != 0:
        raise RuntimeError(f"trap_sender failed: {result.stdout} {result.stderr}")
    return sender_result(result.stdout)


def per_trap(value, shown):
    """`value` per trap shown; NaN when none was shown."""
    return value / shown if shown else float("nan")


def check_order(sequences, start, count):
    """True when the shown sequence numbers rise strictly, all within the sent range."""
    previous = start - 1
    for n in sequences:
        if n <= previous or n >= start + count:
            return False
        previous = n
    return True


def intake_run(receiver, sender, count, rate):
    receiver.start()
    try:
        drops_before = udp_drops(receiver.port)
        cpu_before = receiver.cpu()
        switches_before = receiver.switches()
        sent, seconds, achieved = send_traps(sender, receiver.port, count, rate)
        receiver.settle(sent)
        cpu = receiver.cpu() - cpu_before
        switches = [a - b for a, b in zip(receiver.switches(), switches_before)]
        drops = udp_drops(receiver.port) - drops_before
        rss, hwm = receiver.rss(), receiver.hwm()
    finally:
        receiver.stop()
    output = read_file(receiver.out)
    shown = receiver.count(output)
    sequences = receiver.sequences(output)
    return {
        "receiver": receiver.name, "count": count, "rate": rate, "sent": sent,
        "send_seconds": seconds, "achieved": achieved, "shown": shown,
        "in_order": check_order(sequences, 1, sent) and len(sequences) == shown,
        "cpu_us_per_trap": per_trap(cpu * 1e6, shown),
        "switches_per_trap": per_trap(sum(switches), shown),
        "socket_drops": drops, "rss_kib": rss, "hwm_kib": hwm, "argv": receiver.argv,
    }


def log_intake(row):
    log(f"intake {row['receiver']:14} count={row['count']} rate={row['rate'] or 'burst'}: "
        f"shown {row['shown']}/{row['sent']} drops={row['socket_drops']} "
        f"cpu={row['cpu_us_per_trap']:.1f}us/trap "
        f"order={'ok' if row['in_order'] else 'BROKEN'}")


def paced_count(args, rate):
    """Traps in a paced run: `seconds` worth, and at the quiet rates enough traps for
    the CPU time to be well above the counters' resolution."""
    return int(rate * max(args.seconds, args.min_traps / rate))


def make_receivers(args, harkel, workdir):
    makers = {
        "harkel": lambda tag: Harkel(workdir, tag, harkel),
        "snmptrapd": lambda tag: Snmptrapd(workdir, tag),
        "net-snmp (npm)": lambda tag: NpmNetSnmp(workdir, tag, args.node_modules),
        "pysnmp": lambda tag: Pysnmp(workdir, tag),
    }
    return [(name, makers[name]) for name in RECEIVERS if name in args.receivers]


def wine_intake(args, sender, workdir, rows):
    """harkel.exe under Wine taking a burst of 100,000 traps, its row placed after the
    Linux harkel's row for the same burst."""
    count = 100000
    receiver = WineHarkel(workdir, "wine", args.harkel_exe, args.wine_prefix)
    row = intake_run(receiver, sender, count, 0)
    log_intake(row)
    at = next((i + 1 for i, r in enumerate(rows) if r["receiver"] == "harkel"
               and r["count"] == count and not r["rate"]), len(rows))
    rows.insert(at, row)
    os.remove(receiver.out)
    return row


def intake(args, harkel, sender, workdir):
    rows = []
    plans = [(n, 0) for n in args.bursts] + [(paced_count(args, r), r) for r in args.rates]
    for count, rate in plans:
        for _, make in make_receivers(args, harkel, workdir):
            receiver = make(f"{count}-{rate}")
            row = intake_run(receiver, sender, count, rate)
            log_intake(row)
            rows.append(row)
            # The run's output can be large; keep the disk free.
            os.remove(receiver.out)
    return rows


def json_form(args, harkel, sender, workdir):
    """harkel --json against harkel's text form at the same offers: bursts and paced
    rates, in `json_pairs` alternating pairs of runs (text, then JSON) per offer, each on a
    fresh receiver. Gives a row per offer with both forms' runs."""
    plans = [(n, 0) for n in args.json_bursts] + [(paced_count(args, r), r)
                                                   for r in args.json_rates]
    offers = []
    for count, rate in plans:
        runs = {"text": [], "json": []}
        for pair in range(args.json_pairs):
            for form, kind in (("text", Harkel), ("json", HarkelJson)):
                receiver = kind(workdir, f"{form}-{count}-{rate}-{pair}", harkel)
                row = intake_run(receiver, sender, count, rate)
                log_intake(row)
                runs[form].append(row)
                os.remove(receiver.out)
        offers.append({"count": count, "rate": rate, "runs": runs})
    return offers


def json_summary(offer, form):
    """The figures of one form at one offer: the fewest delivered of its runs, whether
    every run kept the order, and the median CPU per trap."""
    runs = offer["runs"][form]
    worst = min(runs, key=lambda r: r["shown"] / r["sent"])
    return {"sent": worst["sent"], "shown": worst["shown"],
            "in_order": all(r["in_order"] for r in runs),
            "cpu": statistics.median(r["cpu_us_per_trap"] for r in runs),
            "rss": max(r["hwm_kib"] for r in runs),
            "achieved": min(r["achieved"] for r in runs)}


def json_report(args, offers):
    """The report's section on --json and its targets."""
    out = ["## harkel --json against the text form", "",
           "The same pre-encoded SNMPv1 traps to harkel and to `harkel --json` (one JSON "
           "record per trap on standard output, to a file), each offer in "
           f"{args.json_pairs} alternating pairs of runs on fresh receivers. Delivered = "
           "records (trap lines) in the file, the fewest of the runs; CPU = the median of "
           "the runs; ratio = --json's CPU per trap over the text form's.", "",
           "| offered | form | sent | delivered | delivered % | in order | CPU µs/trap | "
           "ratio | peak RSS | sender's rate |",
           "|---|---|---:|---:|---:|---|---:|---:|---:|---:|"]
    ratios = []
    whole = True
    for offer in offers:
        text, record = json_summary(offer, "text"), json_summary(offer, "json")
        ratio = record["cpu"] / text["cpu"] if text["cpu"] else float("nan")
        ratios.append((offer, ratio))
        whole = whole and record["shown"] == record["sent"] and record["in_order"]
        for form, figures in (("text", text), ("--json", record)):
            out.append(f"| {offered_text(offer)} | {form} | {figures['sent']:,} | "
                       f"{figures['shown']:,} | {100.0 * figures['shown'] / figures['sent']:.1f} "
                       f"| {'yes' if figures['in_order'] else 'no'} | {figures['cpu']:.2f} | "
                       + (f"{ratio:.2f}" if form == "--json" else "") + " | "
                       f"{figures['rss']:,} KiB | {figures['achieved']:,.0f}/s |")
    out.append("")
    highest = max((o["rate"] for o in offers), default=0)
    worst_ratio = max((r for _, r in ratios), default=float("nan"))
    targets = [
        (f"--json delivers 100 % in order, bursts and paced up to {highest:,}/s", whole,
         ", ".join(f"{offered_text(o)}: {json_summary(o, 'json')['shown']:,}/"
                   f"{json_summary(o, 'json')['sent']:,}" for o in offers)),
        ("--json's CPU per trap within 1.25x of the text form's", worst_ratio <= 1.25,
         ", ".join(f"{offered_text(o)} {r:.2f}" for o, r in ratios)),
    ]
    return out, targets


def restart_run(name, make, sender, restarts, rate, interval):
    """Traps at `rate` a second while the receiver is restarted `restarts` times
    (SIGTERM, wait for its end, start the next, wait until it is ready), each instance
    running `interval` seconds. make(i) gives instance i, every one on the same port.
    Returns the row: sent, shown (distinct sequence numbers across every instance's
    output), lost, shown twice, and the times of each restart: the stop (SIGTERM to the
    end), the start (to the ready line) and the two together, the port's gap."""
    instances = [make(0).start()]
    port = instances[0].port
    seconds = interval * (restarts + 1) + 1.0
    sending = subprocess.Popen(pinned(sender_argv(sender, port, rate=rate, seconds=seconds),
                                      "sender", 0),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stops, starts = [], []
    try:
        for number in range(1, restarts + 1):
            time.sleep(interval)
            began = time.monotonic()
            instances[-1].stop()
            stopped = time.monotonic()
            instances.append(make(number).launch(interval=0.002))
            starts.append(time.monotonic() - stopped)
            stops.append(stopped - began)
        out, err = sending.communicate(timeout=seconds + 60)
        if sending.returncode != 0:
            raise RuntimeError(f"trap_sender failed: {out} {err}")
        sent, _, achieved = sender_result(out)
        instances[-1].settle(sent)
    finally:
        if sending.poll() is None:
            sending.kill()
            sending.communicate()
        instances[-1].stop()
    shown = []
    for instance in instances:
        shown += instance.sequences(read_file(instance.out))
        os.remove(instance.out)
    distinct = set(n for n in shown if 1 <= n <= sent)
    gaps = [a + b for a, b in zip(stops, starts)]
    return {
        "receiver": name, "restarts": restarts, "rate": rate, "sent": sent,
        "achieved": achieved, "shown": len(distinct), "lost": sent - len(distinct),
        "twice": len(shown) - len(set(shown)),
        "stop_ms": [1000 * t for t in stops], "start_ms": [1000 * t for t in starts],
        "gap_ms": [1000 * t for t in gaps], "argv": instances[0].argv,
    }


def restarts(args, harkel, sender, workdir):
    """The restart phase: harkel under socket activation, harkel restarted on a port of
    its own, and snmptrapd restarted."""
    rows = []
    sock = activation_socket()
    with sock:
        port = free_udp_port()
        cases = [
            ("harkel (socket activation)",
             lambda n: ActivatedHarkel(workdir, f"restart-activated-{n}", harkel, sock)),
            ("harkel (restarted on its port)",
             lambda n: on_port(Harkel(workdir, f"restart-harkel-{n}", harkel), port)),
            ("snmptrapd (restarted on its port)",
             lambda n: on_port(Snmptrapd(workdir, f"restart-trapd-{n}"), port)),
        ]
        for name, make in cases:
            row = restart_run(name, make, sender, args.restarts, args.restart_rate,
                              args.restart_interval)
            log(f"restarts {name}: lost {row['lost']}/{row['sent']}, shown twice "
                f"{row['twice']}, gap median {statistics.median(row['gap_ms']):.1f} ms")
            rows.append(row)
    return rows


def on_port(receiver, port):
    """`receiver`, made to listen on `port`, the one of every instance of a restart run."""
    receiver.port = port
    return receiver


def parse_strace_summary(path):
    """{system call: calls} from the table of `strace -c`."""
    calls = {}
    with open(path) as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls


class WineHarkel(Harkel):
    """harkel.exe, the Windows edition, under Wine in a private copy of the build's
    prefix (tests/e2e/wine.py), its registry imported with regedit. The program and the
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


def parse_perf_stat(path):
    """{event: count} from `perf stat -x,` output."""
    counts = {}
    with open(path) as table:
        for line in table:
            fields = line.strip().split(",")
            if len(fields) >= 3 and not line.startswith("#"):
                try:
                    counts[fields[2]] = float(fields[0])
                except ValueError:
                    pass
    return counts


def profile_run(receiver, sender, count, rate, tool):
    """One paced run with `tool` (perf stat or strace -f -c) attached to the receiver
    from just before the first trap until the last is shown."""
    receiver.start()
    report = os.path.join(receiver.dir, f"{tool}.txt")
    pid = str(receiver.proc.pid)
    if tool == "perf":
        argv = ["perf", "stat", "-x,", "-e", "task-clock,context-switches,cpu-migrations",
                "-o", report, "-p", pid]
    else:
        argv = ["strace", "-f", "-c", "-o", report, "-p", pid]
    try:
        watcher = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached to every thread
        sent, _, achieved = send_traps(sender, receiver.port, count, rate)
        receiver.settle(sent)
        watcher.send_signal(signal.SIGINT)
        watcher.wait(30)
    finally:
        receiver.stop()
    shown = receiver.count()
    os.remove(receiver.out)
    return shown, sent, achieved, (parse_perf_stat(report) if tool == "perf"
                                   else parse_strace_summary(report))


def profile(args, harkel, sender, workdir):
    """What a trap costs each receiver at the quiet rates: CPU, context switches and
    CPU migrations from perf stat; system calls from strace -f -c (a run of its own,
    as strace slows the receiver)."""
    rows = []
    for rate in args.profile_rates:
        count = paced_count(args, rate)
        for name, make in make_receivers(args, harkel, workdir):
            shown, sent, achieved, counts = profile_run(make(f"perf-{rate}"), sender, count,
                                                        rate, "perf")
            s_shown, s_sent, _, calls = profile_run(make(f"strace-{rate}"), sender, count, rate,
                                                    "strace")
            row = {"receiver": name, "rate": rate, "sent": sent, "shown": shown,
                   "achieved": achieved,
                   "cpu_us": per_trap(counts.get("task-clock", float("nan")) * 1e3, shown),
                   "switches": per_trap(counts.get("context-switches", float("nan")), shown),
                   "migrations": per_trap(counts.get("cpu-migrations", float("nan")), shown),
                   "strace_shown": s_shown, "strace_sent": s_sent,
                   "calls": {k: v / s_shown for k, v in calls.items()} if s_shown else {}}
            log(f"profile {name:14} rate={rate}: cpu {row['cpu_us']:.1f} us/trap, "
                f"{row['switches']:.2f} switches/trap, "
                f"{sum(row['calls'].values()):.2f} calls/trap")
            rows.append(row)
    return rows


def quiet_rates(args, harkel, sender, workdir):
    """Every receiver at the quiet rates on a busy machine (BusyCores): CPU per trap from
    the scheduler's counts, as in the intake, whose rows at the same rates are the
    figures of the machine as it is (quiet, for the run on record)."""
    rows = []
    with BusyCores():
        for rate in args.profile_rates:
            count = paced_count(args, rate)
            for _, make in make_receivers(args, harkel, workdir):
                receiver = make(f"busy-{rate}")
                row = intake_run(receiver, sender, count, rate)
                log(f"busy machine: {row['receiver']:14} rate={rate}: "
                    f"cpu={row['cpu_us_per_trap']:.1f}us/trap")
                rows.append(row)
                os.remove(receiver.out)
    return rows


def memory(args, harkel, sender, workdir):
    receiver = Harkel(workdir, "million", harkel).start()
    try:
        rss_start = receiver.rss()
        cpu_before = receiver.cpu()
        sent, seconds, achieved = send_traps(sender, receiver.port, args.million,
                                             args.million_rate)
        receiver.settle(sent, stream=True)
        cpu = receiver.cpu() - cpu_before
        rss_end, hwm = receiver.rss(), receiver.hwm()
    finally:
        receiver.stop()
    shown = receiver.count_stream()
    os.remove(receiver.out)
    result = {"sent": sent, "rate": args.million_rate, "achieved": achieved, "shown": shown,
              "rss_start_kib": rss_start, "rss_end_kib": rss_end, "hwm_kib": hwm,
              "cpu_us_per_trap": per_trap(cpu * 1e6, shown)}
    log(f"memory: {result}")
    return result


def senders_top_rate(sender, senders, seconds):
    """The rate `senders` unpaced senders reach together, each on a core of its own,
    into a socket that takes nothing (its buffer of one page stays full, so the system
    drops each datagram as it comes): what they can offer, whatever receives."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sink.bind((LOOPBACK, 0))
        port = sink.getsockname()[1]
        procs = [subprocess.Popen(
            pinned(sender_argv(sender, port, start=1 + i * 50000000, seconds=seconds),
                   "sender", i), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for i in range(senders)]
        total = 0.0
        for p in procs:
            out, err = p.communicate(timeout=seconds + 60)
            if p.returncode != 0:
                raise RuntimeError(f"trap_sender failed: {out} {err}")
            total += sender_result(out)[2]
    return total


def sustained(args, harkel, sender, workdir):
    """harkel under the most that one sender, then two at once, can send, for
    `sustained_seconds`: delivered share, RSS every second, CPU of each of its threads;
    and, just before each, what the senders reach into a socket that takes nothing."""
    results = []
    for senders in args.sustained_senders:
        top = senders_top_rate(sender, senders, args.top_rate_seconds)
        log(f"{senders} sender(s) reach {top:,.0f}/s together")
        receiver = Harkel(workdir, f"sustained-{senders}", harkel).start()
        try:
            rss_start = receiver.rss()
            threads_before = proc_thread_cpu(receiver.proc.pid)
            cpu_before = receiver.cpu()
            drops_before = udp_drops(receiver.port)
            began = time.monotonic()
            procs = [subprocess.Popen(
                pinned(sender_argv(sender, receiver.port, start=1 + i * 50000000,
                                   seconds=args.sustained_seconds), "sender", i),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for i in range(senders)]
            samples = []
            deadline = began + args.sustained_seconds + 60
            while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
                time.sleep(1.0)
                samples.append((time.monotonic() - began, receiver.rss(),
                                receiver.count_stream(punch=True)))
            sent = seconds = 0
            rates = []
            for p in procs:
                out, err = p.communicate(timeout=60)
                if p.returncode != 0:
                    raise RuntimeError(f"trap_sender failed: {out} {err}")
                n, s, r = sender_result(out)
                sent += n
                seconds = max(seconds, s)
                rates.append(r)
            receiver.settle(sent, stream=True)
            cpu = receiver.cpu() - cpu_before
            threads_after = proc_thread_cpu(receiver.proc.pid)
            drops = udp_drops(receiver.port) - drops_before
            rss_end, hwm = receiver.rss(), receiver.hwm()
        finally:
            receiver.stop()
        shown = receiver.count_stream()
        thread_cpu = {name: after - threads_before.get(name, 0.0)
                      for name, after in threads_after.items()}
        os.remove(receiver.out)
        # The pace of showing while the senders ran, leaving out the first second.
        steady = [x for x in samples if 1.5 <= x[0] <= seconds]
        shown_rate = ((steady[-1][2] - steady[0][2]) / (steady[-1][0] - steady[0][0])
                      if len(steady) >= 2 else float("nan"))
        result = {"senders": senders, "sent": sent, "seconds": seconds, "rates": rates,
                  "offered": sent / seconds if seconds else 0.0, "shown": shown,
                  "top_rate": top,
                  "main_us_per_trap": per_trap(thread_cpu.get("harkel", 0.0) * 1e6, shown),
                  "receiver_us_per_trap": per_trap(
                      thread_cpu.get(RECEIVER_THREAD, 0.0) * 1e6, shown),
                  "drops": drops, "rss_start_kib": rss_start, "rss_end_kib": rss_end,
                  "hwm_kib": hwm, "samples": samples,
                  "cpu_us_per_trap": per_trap(cpu * 1e6, shown),
                  "shown_rate": shown_rate}
        log(f"sustained {senders} sender(s): sent {sent} shown {shown} drops {drops} "
            f"rss {rss_start} -> {rss_end} KiB (peak {hwm}), main "
            f"{result['main_us_per_trap']:.2f} us/trap, receiver "
            f"{result['receiver_us_per_trap']:.2f} us/trap")
        results.append(result)
    return results


def run_timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Runs argv to its end; returns (status, wall seconds, user seconds, sys seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage.ru_utime, usage.ru_stime


def count_syscalls(argv, env, workdir, name):
    """strace -f -c of one run: {system call: calls}."""
    summary = os.path.join(workdir, f"strace-{name}.txt")
    subprocess.run(["strace", "-f", "-c", "-o", summary] + argv, env=env, timeout=900,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return parse_strace_summary(summary)


def per_step(calls, steps):
    """The calls made about once a step or more (the walk's own), per step, and those
    made fewer times (start-up, end), in all."""
    steady = {k: v for k, v in calls.items() if v >= steps // 2}
    return ({k: v / steps for k, v in sorted(steady.items())},
            sum(v for k, v in calls.items() if k not in steady))


def user_share(argv, env, workdir, name):
    """The share of a run's CPU time spent in user space, from `perf record` samples of
    the cpu-clock (the kernel's own user/system split of a process's time is sampled at
    the clock tick, too coarse for a walk of a second)."""
    data = os.path.join(workdir, f"perf-{name}.data")
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "10000", "-o", data, "--"]
                   + argv, env=env, timeout=900, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    shown = subprocess.run(["perf", "report", "-i", data, "--stdio", "-q", "--sort", "dso"],
                           capture_output=True, text=True, timeout=300, check=True).stdout
    kernel = user = 0.0
    for line in shown.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].endswith("%"):
            share = float(fields[0][:-1])
            if fields[1].startswith("[kernel"):
                kernel += share
            else:
                user += share
    return user / (user + kernel) if user + kernel else float("nan")


def walk(args, root, walker, workdir):
    simulator = os.path.join(root, "scripts", "simulator")
    simdir = os.path.join(workdir, "simulator")
    agent_port, trap_port = free_udp_port(), free_udp_port()
    start = [simulator, "start", "--dir", simdir, "--agent-port", str(agent_port),
             "--trap-port", str(trap_port), "--extra", str(args.extra),
             "--handler", os.path.join(args.build, "simulator", "pellamy_agent_handler")]
    subprocess.run(start, check=True, timeout=120, stdout=subprocess.DEVNULL)
    try:
        env = dict(os.environ, PELLAMY_SNMP_PORT=str(agent_port))
        ours = [walker, LOOPBACK, args.community]
        theirs = ["snmpwalk", "-v1", "-c", args.community, "-On", "-m", "", "-M", "/dev/null",
                  f"{LOOPBACK}:{agent_port}", ".1.3.6.1.4.1.121"]
        # Both must list the same variables before their times mean anything.
        listed_ours = subprocess.run(ours, env=env, capture_output=True, timeout=600).stdout
        listed_theirs = subprocess.run(theirs, capture_output=True, timeout=600).stdout
        n_ours = listed_ours.count(b"\nWalk     |.")
        n_theirs = listed_theirs.count(b"\n") - listed_theirs.count(b"End of MIB")
        log(f"walk: agentcheck lists {n_ours} variables, snmpwalk {n_theirs}")
        samples = {"agentcheck": [], "snmpwalk": []}
        for pair in range(args.pairs):
            for name, argv, e in (("agentcheck", ours, env), ("snmpwalk", theirs, None)):
                status, wall, user, system = run_timed(pinned(argv, "sender", 0), e)
                if status != 0:
                    raise RuntimeError(f"{name} walk failed with {status}")
                samples[name].append((wall, user, system))
            log(f"walk pair {pair + 1}: agentcheck {samples['agentcheck'][-1]}, "
                f"snmpwalk {samples['snmpwalk'][-1]}")
        # Every step asks once and is answered once; the last step's answer lies past
        # the subtree.
        syscalls = {"agentcheck": per_step(count_syscalls(ours, env, workdir, "ours"),
                                           n_ours + 1),
                    "snmpwalk": per_step(count_syscalls(theirs, None, workdir, "theirs"),
                                         n_theirs + 1)}
        shares = {"agentcheck": user_share(pinned(ours, "sender", 0), env, workdir, "ours"),
                  "snmpwalk": user_share(pinned(theirs, "sender", 0), None, workdir,
                                         "theirs")}
    finally:
        subprocess.run([simulator, "stop", "--dir", simdir], timeout=60,
                       stdout=subprocess.DEVNULL)
    result = {"variables_ours": n_ours, "variables_theirs": n_theirs, "pairs": args.pairs,
              "argv_ours": ["PELLAMY_SNMP_PORT=" + str(agent_port)] + ours,
              "argv_theirs": theirs, "argv_simulator": start, "syscalls": syscalls}
    for name, values in samples.items():
        cpu = statistics.median(v[1] + v[2] for v in values)
        result[name] = {"wall": statistics.median(v[0] for v in values), "cpu": cpu,
                        "user_share": shares[name], "user": cpu * shares[name],
                        "sys": cpu * (1 - shares[name])}
    return result


def harkel_start(harkel, registry):
    """Starts harkel on `registry` and a free trap port, to its listening line. Returns
    (seconds to its first line, which follows the registry's read; VmRSS and VmHWM
    once it listens, in KiB; the first line)."""
    env = program_env(registry, trap_port=0)
    start = time.monotonic()
    proc = subprocess.Popen(pinned([harkel], "receiver"), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline()
        seconds = time.monotonic() - start
        lines = [first] + [proc.stdout.readline() for _ in range(2)]
        if not lines[-1].startswith(b"harkel: listening"):
            raise RuntimeError(f"harkel did not start on {registry}: {lines!r}")
        rss = status_kib(proc.pid, "VmRSS")
        hwm = status_kib(proc.pid, "VmHWM")
    finally:
        proc.terminate()
        proc.wait(10)
        proc.stdout.close()
    return seconds, rss, hwm, first.decode().strip()


def registry(args, harkel, workdir):
    """harkel's start-up on generated registry exports of each size and encoding, the
    SNMP key near the end, against a file that holds only that key."""
    small = os.path.join(workdir, "small.reg")
    write_large_registry(small, 0)
    rows = []
    cases = [("small", 0, "utf-8", small)] + [
        (f"{size // 1000000} MB", size, encoding, None)
        for size in args.registry_sizes for encoding in ("utf-8", "utf-16")]
    for label, size, encoding, path in cases:
        if path is None:
            path = write_large_registry(os.path.join(workdir, f"{size}-{encoding}.reg"), size,
                                        encoding)
        runs = [harkel_start(harkel, path) for _ in range(args.registry_runs)]
        if path != small:
            os.remove(path)
        row = {"label": label, "encoding": encoding, "bytes": size or os.path.getsize(small),
               "seconds": statistics.median(r[0] for r in runs),
               "rss_kib": max(r[1] for r in runs), "hwm_kib": max(r[2] for r in runs),
               "found": all(r[3].endswith("Community name is ********") for r in runs)}
        log(f"registry {label} {encoding}: {row}")
        rows.append(row)
    return rows


def codec(build):
    binary = os.path.join(build, "bench", "codec_bench")
    argv = pinned([binary, "--benchmark_min_time=0.5"], "receiver")
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    lines = [line for line in result.stdout.splitlines()
             if line.startswith(("BM_", "Benchmark", "---"))]
    return argv, "\n".join(lines)


def rate_tics(rates):
    def short(rate):
        return f"{rate // 1000}k" if rate % 1000 == 0 else f"{rate / 1000:g}k"
    return ", ".join(f'"{short(r)}" {r}' for r in rates)


def charts(rows, delivery_png, cpu_png, workdir):
    data = os.path.join(workdir, "intake.dat")
    rates = sorted({row["rate"] for row in rows if row["rate"]})
    names = [n for n in RECEIVERS if any(r["receiver"] == n for r in rows)]
    # One block per receiver, each point at the rate asked for: offered rate,
    # delivered %, CPU µs per trap delivered.
    with open(data, "w") as out:
        for name in names:
            out.write(f"# {name}: rate, delivered %, CPU us per trap\n")
            for row in rows:
                if row["receiver"] == name and row["rate"]:
                    cpu = row["cpu_us_per_trap"]
                    out.write(f"{row['rate']} {100.0 * row['shown'] / row['sent']:.2f} "
                              f"{cpu if cpu == cpu else 'NaN'}\n")
            out.write("\n\n")
    styles = ["lw 3 pt 7 ps 1.4 lc rgb '#1a7f37'", "lw 2 pt 5 ps 1.2 lc rgb '#0550ae'",
              "lw 2 pt 9 ps 1.3 lc rgb '#bc4c00'", "lw 2 pt 13 ps 1.3 lc rgb '#8250df'"]
    common = f"""
set terminal pngcairo size 960,580 font "DejaVu Sans,11"
set xlabel "offered rate (traps/s, paced, over loopback)"
set logscale x
set xrange [{min(rates) * 0.8}:{max(rates) * 1.25}]
set xtics ({rate_tics(rates)})
set grid
"""

    def plot(column):
        return ", \\\n     ".join(
            f'"{data}" index {i} using 1:{column} with linespoints {styles[i % len(styles)]} '
            f'title "{LABELS[name]}"' for i, name in enumerate(names))

    script = common + f"""
set output "{delivery_png}"
set title "Traps delivered against the offered rate (one receiver at a time)"
set ylabel "traps delivered (%)"
set yrange [0:105]
set key bottom left
plot {plot(2)}
set output "{cpu_png}"
set title "CPU (user + system) per trap delivered, against the offered rate"
set ylabel "CPU per trap delivered (µs, log scale)"
set logscale y
set yrange [1:*]
set key bottom left
plot {plot(3)}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)


def held(row):
    """A paced run counts as held when nothing was lost and the sender kept within
    3 % of the rate asked for."""
    return row["shown"] == row["sent"] and row["achieved"] >= 0.97 * row["rate"]


def highest_clean_rate(rows, name):
    clean = [row["rate"] for row in rows
             if row["receiver"] == name and row["rate"] and held(row)]
    # The highest rate below which every measured rate was also clean.
    best = 0
    for rate in sorted({row["rate"] for row in rows if row["rate"]}):
        if rate in clean:
            best = rate
        else:
            break
    return best


def offered_text(row):
    if not row["rate"]:
        return f"burst of {row['count']:,}"
    return f"{row['rate']:,}/s for {row['count'] / row['rate']:g} s"


def intake_targets(rows):
    """The intake's targets: CPU per trap at or below every peer's at each paced rate;
    everything delivered wherever a peer delivers everything; the whole 100,000
    burst."""
    targets = []
    peers = [n for n in RECEIVERS if n != "harkel"]

    def case(row):
        return (row["count"], row["rate"])

    ours = {case(r): r for r in rows if r["receiver"] == "harkel"}
    theirs = {}
    for r in rows:
        if r["receiver"] in peers:
            theirs.setdefault(case(r), []).append(r)
    over = []
    for key, row in sorted(ours.items(), key=lambda kv: (kv[0][1] == 0, kv[0][1], kv[0][0])):
        if not row["rate"] or key not in theirs:
            continue
        best = min(theirs[key], key=lambda r: r["cpu_us_per_trap"]
                   if r["cpu_us_per_trap"] == r["cpu_us_per_trap"] else float("inf"))
        if not row["cpu_us_per_trap"] <= best["cpu_us_per_trap"]:
            over.append(f"{row['rate']:,}/s: {row['cpu_us_per_trap']:.1f} µs against "
                        f"{best['receiver']}'s {best['cpu_us_per_trap']:.1f} µs")
    if ours and theirs:
        targets.append(("CPU per trap at or below the lowest peer's at every paced rate",
                        not over, "; ".join(over) if over else
                        "every rate (see the table of CPU per trap)"))
        missed = [offered_text(row) for key, row in ours.items() if key in theirs
                  and any(r["shown"] == r["sent"] for r in theirs[key])
                  and row["shown"] != row["sent"]]
        targets.append(("100 % delivered wherever a peer delivers 100 %", not missed,
                        ", ".join(missed) if missed else "every such case"))
    burst = ours.get((100000, 0))
    if burst:
        targets.append(("an unpaced burst of 100,000 traps delivered whole",
                        burst["shown"] == burst["sent"],
                        f"{burst['shown']:,} of {burst['sent']:,}"))
    return targets


def peer_versions(args):
    """The versions of the peers, as their packages give them."""
    def dpkg(name):
        result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                                capture_output=True, text=True)
        return result.stdout.strip() or "?"
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    try:
        with open(os.path.join(args.node_modules, "net-snmp", "package.json")) as package:
            netsnmp = json.load(package).get("version", "?")
    except (OSError, ValueError):
        netsnmp = "?"
    return (f"snmptrapd {dpkg('snmptrapd')} (Debian), net-snmp {netsnmp} (npm) on Node.js "
            f"{node}, pysnmp {dpkg('python3-pysnmp4')} (Debian) on "
            + subprocess.run(["/usr/bin/python3", "--version"], capture_output=True,
                             text=True).stdout.strip())


def quiet_rate_targets(rows, busy):
    """The quiet rates' target, on the machine as it is: harkel's CPU per trap at or below
    the best peer's at each of them; and the same comparison on the busy machine, which
    is reported beside it."""
    targets = []
    for label, source in (("", rows or []), (" (busy machine)", busy or [])):
        rates = sorted({r["rate"] for r in source if r["receiver"] == "harkel" and r["rate"]
                        in QUIET_RATES})
        checks = []
        for rate in rates:
            ours = next(r for r in source if r["receiver"] == "harkel" and r["rate"] == rate)
            peers = [r for r in source if r["rate"] == rate and r["receiver"] != "harkel"
                     and r["receiver"] in RECEIVERS]
            if not peers:
                continue
            best = min(peers, key=lambda r: r["cpu_us_per_trap"])
            checks.append((ours["cpu_us_per_trap"] <= best["cpu_us_per_trap"],
                           f"{rate:,}/s: {ours['cpu_us_per_trap']:.1f} µs against "
                           f"{best['receiver']}'s {best['cpu_us_per_trap']:.1f} µs"))
        if checks:
            targets.append((f"at {' and '.join(f'{r:,}/s' for r in rates)}, CPU per trap at "
                            f"or below the best peer's{label}", all(ok for ok, _ in checks),
                            "; ".join(text for _, text in checks)))
    return targets


def report(args, results, commands):
    rows, walk_result, mem, codec_lines, long_runs, quiet, reg, restart_rows, busy = (
        results.get(k) for k in ("intake", "walk", "memory", "codec", "sustained", "profile",
                                 "registry", "restarts", "busy"))
    cpu_model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    load = read_file("/proc/loadavg").decode().split()[:3]
    out = ["# Benchmark results", "",
           f"Run on {datetime.datetime.now().strftime('%Y-%m-%d %H:%M %Z').strip()} "
           f"with {os.cpu_count()} cores ({cpu_model}), Linux {platform.release()}, "
           f"net.core.rmem_default {read_file('/proc/sys/net/core/rmem_default').decode().strip()}, "
           f"rmem_max {read_file('/proc/sys/net/core/rmem_max').decode().strip()}; "
           f"load average at the start {' '.join(results['load_at_start'])}, at the end "
           f"{' '.join(load)}.",
           "Produced by one run of `scripts/bench`; every figure below comes from that run. "
           "Paths in the commands are relative to the repository's root; WORK is the "
           "run's temporary folder.",
           "",
           "How the run was made: the processes under measurement run pinned with taskset, "
           "so that they compete neither with each other nor with this script: "
           f"the receivers to core(s) "
           f"{','.join(map(str, CORES['receiver']))}, the trap senders and the walkers to "
           f"core(s) {','.join(map(str, CORES['sender']))}, this script to the others. CPU "
           "is the user + system time of the receiving process (all its threads, from the "
           "scheduler's nanosecond count in /proc/PID/task/*/schedstat) over the case, "
           "from just before the first trap is sent until the last is shown, divided by "
           "the traps shown; wall time is not used for any figure but the walk's. Each "
           "case starts a fresh receiver. The peers: " + peer_versions(args) + ".", ""]
    targets = []
    if rows:
        out += ["## Trap intake", "",
                "Pre-encoded SNMPv1 traps (the product's enterprise, three bindings, the first "
                "a sequence number) sent over loopback by `bench/trap_sender` with sendmmsg. "
                "The receivers: harkel; net-snmp's snmptrapd (`-Lf` to a file, one `%v` line "
                "per trap); the npm registry's net-snmp package on Node.js "
                "(`bench/npm_trap_receiver.js`, one write per trap); pysnmp 4 from Debian "
                "(`bench/pysnmp_trap_receiver.py`, its notification receiver on the asyncore "
                "dispatcher, one flushed line per trap). Each prints one line per trap (harkel "
                "also one per binding of the product's traps) to a file. Delivered = trap "
                "lines in the file after a bounded settle wait. Kernel drops = the receiving "
                "socket's drop counter. Switches = the receiver's context switches "
                "(voluntary + involuntary, all threads) per trap shown. Peak RSS = VmHWM.", "",
                "| offered | receiver | sent | delivered | delivered % | in order | "
                "kernel drops | CPU µs/trap | switches/trap | peak RSS | sender's rate |",
                "|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|"]
        for row in rows:
            out.append(f"| {offered_text(row)} | {row['receiver']} | {row['sent']:,} | "
                       f"{row['shown']:,} | {100.0 * row['shown'] / row['sent']:.1f} | "
                       f"{'yes' if row['in_order'] else 'no'} | {row['socket_drops']:,} | "
                       f"{row['cpu_us_per_trap']:.1f} | {row['switches_per_trap']:.2f} | "
                       f"{row['hwm_kib']:,} KiB | {row['achieved']:,.0f}/s |")
        if any(row["receiver"] == WineHarkel.name for row in rows):
            out += ["", f"{WineHarkel.name}: the Windows edition under Wine, in a copy of a "
                    "private prefix whose wine server stays up; its CPU and switches count "
                    "the wine server's share. Its socket gets the receive buffer Linux's "
                    "rmem_max allows (Windows would grant the 32 MiB asked, and Wine has no "
                    "SO_RCVBUFFORCE), and each receive goes through the wine server."]
        names = [n for n in RECEIVERS if any(r["receiver"] == n for r in rows)]
        out += ["", "Highest paced rate held with nothing lost (of the rates measured, "
                "counting a rate only where the sender reached it within 3 %): "
                + ", ".join(f"{n} {highest_clean_rate(rows, n):,}/s" for n in names) + ".", "",
                "![traps delivered against the offered rate](delivery.png)", "",
                "![CPU per trap against the offered rate](cpu.png)", ""]
        rates = sorted({r["rate"] for r in rows if r["rate"]})
        out += ["CPU per trap delivered, µs (delivered % where below 100):", "",
                "| rate | " + " | ".join(names) + " |",
                "|---:|" + "---:|" * len(names)]
        for rate in rates:
            cells = []
            for n in names:
                row = next((r for r in rows if r["receiver"] == n and r["rate"] == rate), None)
                if row is None:
                    cells.append("")
                    continue
                share = 100.0 * row["shown"] / row["sent"]
                cells.append(f"{row['cpu_us_per_trap']:.1f}"
                             + ("" if row["shown"] == row["sent"] else f" ({share:.0f} %)"))
            out.append(f"| {rate:,}/s | " + " | ".join(cells) + " |")
        out.append("")
        targets += intake_targets(rows)
    if results.get("json"):
        section, json_targets = json_report(args, results["json"])
        out += section
        targets += json_targets
    if busy:
        out += ["## Quiet rates on a quiet and on a busy machine", "",
                "The CPU a trap costs at the quiet rates depends on what else the machine "
                "does. *Quiet*: the intake's rows above, on the machine as this run found it "
                "(its load average is in the first lines; the run on record is made on a "
                "machine that runs nothing else, as a user's server would). *Busy*: the same "
                "cases again with a spinning process on each receiver core, scheduled "
                "SCHED_IDLE, so that a core is never idle when a trap comes but gives way to "
                "the receiver at once; a receiver woken on a busy core pays no wake-up of an "
                "idle one. The spinners' own CPU is not counted.", "",
                "| rate | receiver | quiet: CPU µs/trap | busy: CPU µs/trap | busy: "
                "delivered % |", "|---:|---|---:|---:|---:|"]
        for row in busy:
            calm = next((r for r in rows or [] if r["receiver"] == row["receiver"]
                         and r["rate"] == row["rate"]), None)
            out.append(f"| {row['rate']:,}/s | {row['receiver']} | "
                       + (f"{calm['cpu_us_per_trap']:.1f}" if calm else "") + " | "
                       f"{row['cpu_us_per_trap']:.1f} | "
                       f"{100.0 * row['shown'] / row['sent']:.1f} |")
        out.append("")
    targets += quiet_rate_targets(rows, busy)
    if quiet:
        out += ["## Cost at quiet rates", "",
                "Each receiver at the paced rates below, in two more runs of each case: one "
                "with `perf stat -e task-clock,context-switches,cpu-migrations -p PID` "
                "attached (CPU, switches and migrations per trap shown), one with "
                "`strace -f -c -p PID` attached (system calls per trap shown; strace slows "
                "the receiver, so its CPU is not used). Only calls made at least once every "
                "ten traps are listed.", "",
                "| rate | receiver | delivered % | CPU µs/trap | context switches/trap | "
                "migrations/trap | system calls/trap | the calls, per trap |",
                "|---:|---|---:|---:|---:|---:|---:|---|"]
        for row in quiet:
            calls = sorted(((k, v) for k, v in row["calls"].items() if v >= 0.1),
                           key=lambda kv: -kv[1])
            out.append(f"| {row['rate']:,}/s | {row['receiver']} | "
                       f"{100.0 * row['shown'] / row['sent']:.1f} | {row['cpu_us']:.1f} | "
                       f"{row['switches']:.2f} | {row['migrations']:.3f} | "
                       f"{sum(row['calls'].values()):.2f} | "
                       + ", ".join(f"{k} {v:.2f}" for k, v in calls) + " |")
        out.append("")
    if restart_rows:
        out += ["## Restarts under load", "",
                f"`bench/trap_sender` sends numbered traps at {args.restart_rate:,}/s while the "
                f"receiver is restarted {args.restarts} times: SIGTERM, wait for its end, start "
                "the next, wait for its ready line, run "
                f"{args.restart_interval:g} s. Shown = distinct sequence numbers across every "
                "instance's output; lost = sent less shown. harkel under socket activation "
                "runs on one UDP socket that this script holds and passes to each instance "
                "(descriptor 3, LISTEN_FDS, LISTEN_PID), as systemd's harkel.socket does, "
                "with its receive buffer (32 MiB); the others bind their port anew each "
                "time. Stop = SIGTERM to the end (harkel shows what it took first), start = to "
                "the ready line, gap = the two, while no instance runs; median and largest "
                "of the restarts.", "",
                "| receiver | restarts | rate | sent | shown | lost | lost % | shown twice | "
                "stop ms | start ms | gap ms |",
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]

        def spread(values):
            return f"{statistics.median(values):.1f} / {max(values):.1f}"

        for row in restart_rows:
            out.append(f"| {row['receiver']} | {row['restarts']} | {row['rate']:,}/s | "
                       f"{row['sent']:,} | {row['shown']:,} | {row['lost']:,} | "
                       f"{100.0 * row['lost'] / row['sent']:.2f} | {row['twice']:,} | "
                       f"{spread(row['stop_ms'])} | {spread(row['start_ms'])} | "
                       f"{spread(row['gap_ms'])} |")
        out.append("")
        activated = next((r for r in restart_rows if r["receiver"] == ActivatedHarkel.name),
                         None)
        if activated:
            targets.append((f"no trap lost across {activated['restarts']} restarts at "
                            f"{activated['rate']:,}/s under socket activation",
                            activated["lost"] == 0 and activated["twice"] == 0,
                            f"{activated['lost']:,} lost, {activated['twice']:,} shown twice "
                            f"of {activated['sent']:,}"))
    if long_runs:
        out += ["## Sustained load", "",
                f"harkel for {args.sustained_seconds:g} s under `trap_sender` sending as fast "
                "as it can (no pacing), first one sender, then two at once (each on a core of "
                "its own, to offer more than one can). Just before each run the same senders "
                f"send for {args.top_rate_seconds:g} s into a socket that takes nothing (its "
                "buffer stays full, so each datagram is dropped as it comes): their top "
                "rate, whatever receives. VmRSS sampled every second; the end is after the "
                "last trap is shown. The CPU of each of harkel's threads comes from its own "
                "scheduler count (/proc/PID/task/TID/schedstat), per trap shown: the main "
                "thread, which shows the traps, and the receiving thread (`trap "
                "receiver`).", "",
                "| senders | senders' top rate | sent | offered rate | delivered | delivered % "
                "| kernel drops | dropped by the full queue | shown per second while sending "
                "| CPU µs/trap | main thread µs/trap | receiving thread µs/trap | VmRSS start "
                "| VmRSS end | VmHWM |",
                "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for run in long_runs:
            out.append(f"| {run['senders']} | {run['top_rate']:,.0f}/s | {run['sent']:,} | "
                       f"{run['offered']:,.0f}/s | "
                       f"{run['shown']:,} | {100.0 * run['shown'] / run['sent']:.2f} | "
                       f"{run['drops']:,} | {run['sent'] - run['shown'] - run['drops']:,} | "
                       f"{run['shown_rate']:,.0f}/s | "
                       f"{run['cpu_us_per_trap']:.1f} | {run['main_us_per_trap']:.2f} | "
                       f"{run['receiver_us_per_trap']:.2f} | {run['rss_start_kib']:,} KiB | "
                       f"{run['rss_end_kib']:,} KiB | {run['hwm_kib']:,} KiB |")
        out += ["", "VmRSS over time (KiB), with the traps shown by then:", "",
                "| s | " + " | ".join(f"{r['senders']} sender(s): RSS | shown"
                                      for r in long_runs) + " |",
                "|---:|" + "---:|---:|" * len(long_runs)]
        marks = sorted({int(t) for r in long_runs for t, _, _ in r["samples"]
                        if int(t) % 5 == 0 or int(t) == 1})
        for mark in marks:
            cells = []
            for r in long_runs:
                near = [x for x in r["samples"] if abs(x[0] - mark) < 1.0]
                sample = min(near, key=lambda x: abs(x[0] - mark)) if near else None
                cells += ([f"{sample[1]:,}", f"{sample[2]:,}"] if sample else ["", ""])
            out.append(f"| {mark} | " + " | ".join(cells) + " |")
        out.append("")
        for run in long_runs:
            who = "one sender" if run["senders"] == 1 else f"{run['senders']} senders"
            targets.append((f"{args.sustained_seconds:g} s of {who} unpaced: 100 % delivered, "
                            "VmRSS under 8 MiB at the end",
                            run["shown"] == run["sent"] and run["rss_end_kib"] < 8192,
                            f"{run['shown']:,} of {run['sent']:,} at {run['offered']:,.0f}/s "
                            f"(top rate {run['top_rate']:,.0f}/s), {run['rss_end_kib']:,} KiB"))
        most = max(long_runs, key=lambda r: r["senders"])
        targets.append((f"each of harkel's two threads at or under {THREAD_TARGET_US} µs of "
                        f"CPU a trap under {most['senders']} unpaced sender(s)",
                        most["main_us_per_trap"] <= THREAD_TARGET_US
                        and most["receiver_us_per_trap"] <= THREAD_TARGET_US,
                        f"main {most['main_us_per_trap']:.2f} µs, receiving "
                        f"{most['receiver_us_per_trap']:.2f} µs at {most['offered']:,.0f}/s"))
    if walk_result:
        a, b = walk_result["agentcheck"], walk_result["snmpwalk"]
        (ours_steady, ours_other), (theirs_steady, theirs_other) = (
            walk_result["syscalls"]["agentcheck"], walk_result["syscalls"]["snmpwalk"])

        def calls_text(steady):
            return ", ".join(f"{name} {count:.2f}" for name, count in steady.items())

        out += ["## Walk", "",
                f"The product simulator serving {args.extra:,} extra variables; "
                f"{walk_result['pairs']} alternating pairs (agentcheck's walk, then snmpwalk), "
                f"output to /dev/null. Variables listed: agentcheck "
                f"{walk_result['variables_ours']:,}, snmpwalk {walk_result['variables_theirs']:,}. "
                "CPU = the client process's user + system time (getrusage of the ended "
                "child), medians; it is split into user and system time by the share of "
                "`perf record -e cpu-clock -F 10000` samples taken in user space and in the "
                "kernel in one more run of each. System calls from one more run of each under "
                "`strace -f -c`: those made at least once every two steps, per step (a step "
                "is one request and its answer, one more than the variables listed), and "
                "the rest (start-up and end) in all.", "",
                "| walker | median wall s | CPU s | user share | user CPU s | system CPU s "
                "| system calls per step | other system calls |",
                "|---|---:|---:|---:|---:|---:|---|---:|",
                f"| agentcheck (walkSubtree) | {a['wall']:.3f} | {a['cpu']:.3f} | "
                f"{100 * a['user_share']:.0f} % | {a['user']:.3f} | {a['sys']:.3f} | "
                f"{sum(ours_steady.values()):.2f} ({calls_text(ours_steady)}) | {ours_other} |",
                f"| snmpwalk -v1 -On | {b['wall']:.3f} | {b['cpu']:.3f} | "
                f"{100 * b['user_share']:.0f} % | {b['user']:.3f} | {b['sys']:.3f} | "
                f"{sum(theirs_steady.values()):.2f} ({calls_text(theirs_steady)}) "
                f"| {theirs_other} |",
                f"| ratio agentcheck / snmpwalk | {a['wall'] / b['wall']:.2f} | "
                f"{a['cpu'] / b['cpu'] if b['cpu'] else float('nan'):.2f} | | "
                f"{a['user'] / b['user'] if b['user'] else float('nan'):.2f} | "
                f"{a['sys'] / b['sys'] if b['sys'] else float('nan'):.2f} | | |", ""]
        targets.append(("both walkers list the same variables",
                        walk_result["variables_ours"] == walk_result["variables_theirs"],
                        f"agentcheck {walk_result['variables_ours']:,}, snmpwalk "
                        f"{walk_result['variables_theirs']:,}"))
        targets.append(("the walk no slower than snmpwalk", a["wall"] <= b["wall"],
                        f"{a['wall']:.3f} s against {b['wall']:.3f} s"))
        targets.append(("two system calls per walk step (a send and a receive)",
                        round(sum(ours_steady.values()), 2) <= 2.0,
                        f"{sum(ours_steady.values()):.2f} ({calls_text(ours_steady)})"))
        targets.append(("user CPU below snmpwalk's", a["user"] < b["user"],
                        f"{a['user']:.3f} s against {b['user']:.3f} s "
                        f"({a['user'] / b['user'] if b['user'] else float('nan'):.2f})"))
    if mem:
        out += ["## Memory over a million traps", "",
                f"harkel fed {mem['sent']:,} traps at {mem['rate']:,}/s "
                f"(sender's rate {mem['achieved']:,.0f}/s), {mem['shown']:,} shown.", "",
                "| measure | harkel |", "|---|---:|",
                f"| VmRSS after start-up | {mem['rss_start_kib']:,} KiB |",
                f"| VmRSS after {mem['sent']:,} traps | {mem['rss_end_kib']:,} KiB |",
                f"| VmHWM (peak) | {mem['hwm_kib']:,} KiB |",
                f"| CPU per trap shown | {mem['cpu_us_per_trap']:.1f} µs |", ""]
        targets.append(("resident memory flat, under 8 MiB, after 1,000,000 traps",
                        mem["rss_end_kib"] < 8192 and mem["shown"] == mem["sent"],
                        f"{mem['rss_start_kib']:,} KiB → {mem['rss_end_kib']:,} KiB"))
    if reg:
        base = reg[0]
        out += ["## Registry file", "",
                "harkel started on generated registry exports (the header, then class keys "
                "with strings, numbers and wrapped hex data as the registry editor writes "
                "them, the SNMP service's key some 64 KiB before the end; CR LF line ends; "
                "UTF-16LE with its byte order mark), each written just before, so read from "
                "the page cache. Start-up = from the start of harkel to its first line, "
                "which follows the registry's read; the read = that less the small file's. "
                f"Median of {args.registry_runs} runs; memory once harkel listens, the largest "
                "of the runs.", "",
                "| file | encoding | bytes | community found | start-up s | the read s "
                "| read MB/s | VmRSS | VmHWM (peak) |",
                "|---|---|---:|---|---:|---:|---:|---:|---:|"]
        for row in reg:
            read = row["seconds"] - base["seconds"]
            rate = (f"{row['bytes'] / read / 1e6:,.0f}" if row is not base and read > 0
                    else "")
            out.append(f"| {row['label']} | {row['encoding']} | {row['bytes']:,} | "
                       f"{'yes' if row['found'] else '**no**'} | {row['seconds']:.3f} | "
                       f"{read:.3f} | {rate} | {row['rss_kib']:,} KiB | "
                       f"{row['hwm_kib']:,} KiB |")
        out.append("")
        largest = max(reg, key=lambda r: r["bytes"])
        if largest is not base:
            holds = (largest["found"]
                     and all(r["rss_kib"] <= base["rss_kib"] + 1024 for r in reg))
            targets.append(("VmRSS after start-up within 1 MiB of the small file's, for "
                            f"every export up to {largest['bytes'] / 1e6:,.0f} MB", holds,
                            f"{base['rss_kib']:,} KiB small, at most "
                            f"{max(r['rss_kib'] for r in reg):,} KiB"))
            targets.append(("peak memory while reading independent of the file's size",
                            all(r["hwm_kib"] <= base["hwm_kib"] + 1024 for r in reg),
                            f"VmHWM {base['hwm_kib']:,} KiB small, at most "
                            f"{max(r['hwm_kib'] for r in reg):,} KiB"))
    if codec_lines:
        out += ["## Micro-benchmarks", "",
                "Google Benchmark; `allocs` = heap allocations per operation.", "",
                "```", codec_lines, "```", ""]
    if targets:
        out += ["## Targets", "", "| target | holds | measured |", "|---|---|---|"]
        out += [f"| {name} | {'yes' if ok else '**no**'} | {detail} |"
                for name, ok, detail in targets]
        out.append("")
    out += ["## Commands", "", "```"] + commands + ["```", "",
            "snmptrapd's configuration file (SNMP_PERSISTENT_DIR set to a fresh directory "
            "of its own):", "", "```", TRAPD_CONF.rstrip("\n"), "```", ""]
    return "\n".join(out)


def neutral_paths(line, root, workdir):
    """A command line as a user would type it in the repository: paths inside it relative
    to its root (the root itself "."), and the run's temporary folder as WORK."""
    line = line.replace(root.rstrip("/") + "/", "").replace(workdir.rstrip("/"), "WORK")
    return re.sub(r"(?<=[\s=])" + re.escape(root.rstrip("/")) + r"(?=\s|$)", ".", line)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--png", required=True, help="the delivery chart")
    parser.add_argument("--cpu-png", required=True, help="the CPU chart")
    parser.add_argument("--node-modules", required=True,
                        help="the folder holding the npm net-snmp package")
    parser.add_argument("--receivers", nargs="*", default=list(RECEIVERS))
    parser.add_argument("--bursts", type=int, nargs="*", default=[10000, 100000])
    parser.add_argument("--rates", type=int, nargs="*",
                        default=[1000, 2000, 5000, 10000, 20000, 50000, 100000, 150000,
                                 200000])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--min-traps", type=int, default=10000)
    parser.add_argument("--million", type=int, default=1000000)
    parser.add_argument("--million-rate", type=int, default=100000)
    parser.add_argument("--profile-rates", type=int, nargs="*", default=[1000, 5000])
    parser.add_argument("--sustained-seconds", type=float, default=60.0)
    parser.add_argument("--sustained-senders", type=int, nargs="*", default=[1, 2])
    parser.add_argument("--top-rate-seconds", type=float, default=5.0,
                        help="how long the senders send into a socket that takes nothing")
    parser.add_argument("--extra", type=int, default=10000)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--community", default="public")
    parser.add_argument("--registry-sizes", type=int, nargs="*", default=[20000000, 200000000])
    parser.add_argument("--registry-runs", type=int, default=3)
    parser.add_argument("--restarts", type=int, default=10)
    parser.add_argument("--restart-rate", type=int, default=5000)
    parser.add_argument("--restart-interval", type=float, default=2.0,
                        help="seconds each instance runs between two restarts")
    parser.add_argument("--receiver-cores", default="")
    parser.add_argument("--sender-cores", default="")
    parser.add_argument("--json-bursts", type=int, nargs="*", default=[10000, 100000],
                        help="the bursts of part 'json'")
    parser.add_argument("--json-rates", type=int, nargs="*",
                        default=[1000, 10000, 50000, 100000, 200000],
                        help="the paced rates of part 'json'")
    parser.add_argument("--json-pairs", type=int, default=3,
                        help="runs of each form per offer in part 'json'")
    parser.add_argument("--only", nargs="*",
                        default=["codec", "intake", "wine", "json", "busy", "profile",
                                 "sustained", "memory", "restarts", "walk", "registry"])
    parser.add_argument("--harkel-exe", help="harkel.exe of the Windows edition, for the "
                        "row of harkel under Wine (part 'wine'); none: no such row")
    parser.add_argument("--wine-prefix", help="the booted Wine prefix it runs in (copied)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.root = os.path.abspath(args.root)
    args.node_modules = os.path.abspath(args.node_modules)
    if args.harkel_exe:
        args.harkel_exe = os.path.abspath(args.harkel_exe)
        args.wine_prefix = os.path.abspath(args.wine_prefix or "")
    pick_cores(args)
    for tool in ("taskset", "gnuplot", "strace", "perf"):
        if shutil.which(tool) is None:
            raise SystemExit(f"run_bench: {tool} is missing")

    harkel = os.path.join(args.build, "harkel", "harkel")
    sender = os.path.join(args.build, "bench", "trap_sender")
    walker = os.path.join(args.build, "bench", "walk_bench")
    results = {"load_at_start": read_file("/proc/loadavg").decode().split()[:3]}
    commands = [shlex.join(["python3"] + sys.argv)]
    with tempfile.TemporaryDirectory(prefix="pellamy-bench-") as workdir:
        if "codec" in args.only:
            argv, results["codec"] = codec(args.build)
            commands.append(" ".join(argv))
        if "intake" in args.only:
            results["intake"] = intake(args, harkel, sender, workdir)
            seen = set()
            for row in results["intake"]:
                if row["receiver"] not in seen:
                    seen.add(row["receiver"])
                    commands.append(shlex.join(pinned(row["argv"], "receiver"))
                                    + "   # receiver, fresh for each case")
            commands.append(shlex.join(pinned([sender], "sender", 0))
                            + " --port PORT --count N [--rate R]   # sender")
            if "wine" in args.only and args.harkel_exe:
                row = wine_intake(args, sender, workdir, results["intake"])
                commands.append(f"WINEPREFIX=<a copy of {args.wine_prefix}> "
                                + shlex.join(pinned(row["argv"], "receiver"))
                                + "   # receiver")
            charts(results["intake"], args.png, args.cpu_png, workdir)
        if "json" in args.only:
            results["json"] = json_form(args, harkel, sender, workdir)
            commands.append(shlex.join(pinned([harkel, "--json"], "receiver"))
                            + "   # receiver of part 'json', beside the text form's")
        if "busy" in args.only:
            results["busy"] = quiet_rates(args, harkel, sender, workdir)
            commands.append(shlex.join(["taskset", "-c", "CORE", "chrt", "--idle", "0",
                                        "python3", "-c", BusyCores.SPIN])
                            + "   # on each receiver core, for the busy machine's rows")
        if "profile" in args.only:
            results["profile"] = profile(args, harkel, sender, workdir)
        if "sustained" in args.only:
            results["sustained"] = sustained(args, harkel, sender, workdir)
            commands.append(shlex.join(pinned([sender], "sender", 0))
                            + f" --port PORT --start S --seconds {args.sustained_seconds:g}"
                            "   # each sender of the sustained runs, on a core of its own")
        if "memory" in args.only:
            results["memory"] = memory(args, harkel, sender, workdir)
        if "restarts" in args.only:
            results["restarts"] = restarts(args, harkel, sender, workdir)
            for row in results["restarts"]:
                commands.append(shlex.join(pinned(row["argv"], "receiver"))
                                + f"   # {row['receiver']}, each instance")
            commands.append(shlex.join(pinned([sender], "sender", 0))
                            + f" --port PORT --rate {args.restart_rate} --seconds S"
                            "   # the sender of the restart runs")
        if "walk" in args.only:
            results["walk"] = walk(args, args.root, walker, workdir)
            w = results["walk"]
            commands += [shlex.join(w["argv_simulator"]),
                         shlex.join(w["argv_ours"]) + " >/dev/null",
                         shlex.join(w["argv_theirs"]) + " >/dev/null"]
        if "registry" in args.only:
            results["registry"] = registry(args, harkel, workdir)
            commands.append("PELLAMY_REGISTRY=EXPORT PELLAMY_TRAP_PORT=0 "
                            + shlex.join(pinned([harkel], "receiver"))
                            + f"   # each export, {args.registry_runs} times")
        commands = [neutral_paths(line, args.root, workdir) for line in commands]
    text = report(args, results, commands)
    with open(args.results, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
