"""What the bench measures a process by, and how it keeps the processes apart: the cores
each role runs on (taskset), a process's CPU time from the scheduler's counts in /proc,
its context switches, the kernel's drops on a UDP port, the trap senders' runs, and the
tables of perf and strace."""

import os
import socket
import subprocess
import sys
import time

from support import LOOPBACK, udp_sockets

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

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
    return sum(s["drops"] for s in udp_sockets() if s["port"] == port)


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


def run_timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Runs argv to its end; returns (status, wall seconds, user seconds, sys seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage.ru_utime, usage.ru_stime


def parse_strace_summary(path):
    """{system call: calls} from the table of `strace -c`."""
    calls = {}
    with open(path) as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls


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
