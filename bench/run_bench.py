#!/usr/bin/env python3
"""Side-by-side measurements of harkel and agentcheck's walk against net-snmp's
snmptrapd and snmpwalk on this machine, and harkel's start-up (time and memory) on
large registry exports. Run through scripts/bench, which builds the
programs first. Writes a Markdown report (bench/RESULTS.md by default) and a chart of
the delivered share against the offered rate (bench/delivery.png).

Every target is the loopback address; every wait is bounded.
"""

import argparse
import datetime
import os
import platform
import re
import resource
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The end-to-end tests' helpers: free loopback ports, bounded polling.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support import free_udp_port, rss_kib, wait_for, write_large_registry  # noqa: E402
import wine  # noqa: E402

LOOPBACK = "127.0.0.1"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

HARKEL_TRAP = re.compile(rb"^harkel: trap generic=", re.M)
HARKEL_SEQ = re.compile(rb"^\.1\.0 = INTEGER - (-?\d+)$", re.M)
TRAPD_TRAP = re.compile(rb"^TRAP ", re.M)
TRAPD_SEQ = re.compile(rb"\.121\.3\.1\.0 = INTEGER: (-?\d+)")

# snmptrapd's whole configuration: take every trap, keep no notification log, one line
# per trap with its bindings.
TRAPD_CONF = ("disableAuthorization yes\n"
              "doNotRetainNotificationLogs yes\n"
              "format1 TRAP %v\\n\n"
              "format2 TRAP %v\\n\n")

COMMUNITIES_KEY = (r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\snmp"
                   r"\parameters\ValidCommunities")


def log(text):
    print(text, file=sys.stderr, flush=True)


def proc_cpu_seconds(pid):
    """utime + stime of a running process, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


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


def read_file(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError:
        return b""


class Receiver:
    """A trap receiver under measurement, writing one report per trap to a file."""

    name = ""
    trap_pattern = None
    seq_pattern = None

    def __init__(self, workdir, tag):
        self.dir = os.path.join(workdir, f"{self.name}-{tag}")
        os.makedirs(self.dir, exist_ok=True)
        self.out = os.path.join(self.dir, "traps.log")
        self.port = free_udp_port()
        self.proc = None

    def command(self):
        raise NotImplementedError

    def env(self):
        return dict(os.environ)

    def ready(self):
        raise NotImplementedError

    def start(self):
        argv = self.command()
        self.argv = argv
        with open(self.out, "wb") as out, open(os.path.join(self.dir, "stderr"), "wb") as err:
            self.proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, cwd=self.dir)
        if not wait_for(lambda: self.proc.poll() is None and self.ready(), 15, 0.05):
            raise RuntimeError(f"{self.name} did not start: "
                               f"{read_file(os.path.join(self.dir, 'stderr'))[-2000:]!r}")
        # A moment for start-up to finish after the ready line.
        time.sleep(0.3)
        return self

    def count(self):
        return len(self.trap_pattern.findall(read_file(self.out)))

    def sequences(self):
        return [int(n) for n in self.seq_pattern.findall(read_file(self.out))]

    def settle(self, expected, quiet=1.5, limit=90):
        """Waits until `expected` traps are shown or the output stops growing for
        `quiet` seconds; at most `limit` seconds."""
        deadline = time.monotonic() + limit
        last_size, last_change = -1, time.monotonic()
        while time.monotonic() < deadline:
            size = os.path.getsize(self.out)
            if size != last_size:
                last_size, last_change = size, time.monotonic()
                if self.count_fast() >= expected:
                    return
            elif time.monotonic() - last_change >= quiet:
                return
            time.sleep(0.2)

    def count_fast(self):
        return self.count()

    def cpu(self):
        return proc_cpu_seconds(self.proc.pid)

    def rss(self):
        return rss_kib(self.proc.pid)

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
    trap_pattern = HARKEL_TRAP
    seq_pattern = HARKEL_SEQ

    def __init__(self, workdir, tag, program):
        super().__init__(workdir, tag)
        self.program = program
        self.registry = os.path.join(self.dir, "registry.reg")
        with open(self.registry, "w", newline="\r\n") as reg:
            reg.write("Windows Registry Editor Version 5.00\n\n"
                      f"[{COMMUNITIES_KEY}]\n\"1\"=\"public\"\n")

    def command(self):
        return [self.program]

    def env(self):
        env = dict(os.environ)
        env.update(PELLAMY_REGISTRY=self.registry, PELLAMY_COMPUTERNAME="localhost",
                   PELLAMY_TRAP_PORT=str(self.port))
        return env

    def ready(self):
        return b"harkel: listening for traps" in read_file(self.out)


class Snmptrapd(Receiver):
    name = "snmptrapd"
    trap_pattern = TRAPD_TRAP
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


def send_traps(sender, port, count, rate=0, start=1):
    argv = [sender, "--port", str(port), "--count", str(count), "--start", str(start)]
    if rate:
        argv += ["--rate", str(rate)]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError(f"trap_sender failed: {result.stdout} {result.stderr}")
    fields = dict(item.split("=") for item in result.stdout.split())
    return int(fields["sent"]), float(fields["seconds"]), float(fields["rate"])


def check_order(sequences, start, count):
    """True when the shown sequence numbers rise strictly, all within the sent range."""
    previous = start - 1
    for n in sequences:
        if n <= previous or n >= start + count:
            return False
        previous = n
    return True


def intake_run(make_receiver, sender, count, rate):
    receiver = make_receiver().start()
    try:
        drops_before = udp_drops(receiver.port)
        cpu_before = receiver.cpu()
        sent, seconds, achieved = send_traps(sender, receiver.port, count, rate)
        receiver.settle(sent)
        cpu = receiver.cpu() - cpu_before
        drops = udp_drops(receiver.port) - drops_before
        rss = receiver.rss()
    finally:
        receiver.stop()
    shown = receiver.count()
    sequences = receiver.sequences()
    return {
        "receiver": receiver.name, "count": count, "rate": rate, "sent": sent,
        "send_seconds": seconds, "achieved": achieved, "shown": shown,
        "in_order": check_order(sequences, 1, sent) and len(sequences) == shown,
        "cpu_us_per_trap": cpu * 1e6 / shown if shown else float("nan"),
        "socket_drops": drops, "rss_kib": rss, "argv": receiver.argv,
    }


def wine_intake(args, sender, workdir, rows):
    """harkel.exe under Wine taking a burst of 100,000 traps, its row placed after the
    Linux harkel's row for the same burst."""
    row = intake_run(lambda: WineHarkel(workdir, "wine", args.harkel_exe, args.wine_prefix),
                     sender, 100000, 0)
    log(f"intake {row['receiver']} count=100000 rate=burst: shown {row['shown']}/{row['sent']} "
        f"drops={row['socket_drops']} order={'ok' if row['in_order'] else 'BROKEN'}")
    at = next((i + 1 for i, r in enumerate(rows) if r["receiver"] == "harkel"
               and r["count"] == 100000 and not r["rate"]), len(rows))
    rows.insert(at, row)
    os.remove(os.path.join(workdir, "harkel.exe (Wine)-wine", "traps.log"))
    return row


def intake(args, harkel, sender, workdir):
    rows = []
    receivers = [("harkel", lambda tag: Harkel(workdir, tag, harkel)),
                 ("snmptrapd", lambda tag: Snmptrapd(workdir, tag))]
    plans = [(n, 0) for n in args.bursts] + \
        [(int(rate * args.seconds), rate) for rate in args.rates]
    for count, rate in plans:
        for name, make in receivers:
            tag = f"{count}-{rate}"
            row = intake_run(lambda: make(tag), sender, count, rate)
            log(f"intake {name:9} count={count} rate={rate or 'burst'}: shown "
                f"{row['shown']}/{row['sent']} drops={row['socket_drops']} "
                f"order={'ok' if row['in_order'] else 'BROKEN'}")
            rows.append(row)
            if name == "harkel":
                # The run's output can be large; keep the disk free.
                os.remove(os.path.join(workdir, f"harkel-{tag}", "traps.log"))
            else:
                os.remove(os.path.join(workdir, f"snmptrapd-{tag}", "traps.log"))
    return rows


class WineHarkel(Harkel):
    """harkel.exe, the Windows edition, under Wine in a private copy of the build's
    prefix (tests/e2e/wine.py), its registry imported with regedit. Its CPU is that of
    the program and of the prefix's wine server, which does part of its work."""

    name = "harkel.exe (Wine)"
    seq_pattern = re.compile(rb"^\.1\.0 = INTEGER - (-?\d+)\r?$", re.M)

    def __init__(self, workdir, tag, program, base_prefix):
        super().__init__(workdir, tag, program)
        os.environ["PELLAMY_WINE_PREFIX"] = base_prefix
        self.wine = wine.WinePrefix(os.path.join(self.dir, "prefix"))
        self.wine.import_registry(self.registry)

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

    def stop(self):
        super().stop()
        self.wine.cleanup()


class CountingHarkel(Harkel):
    """harkel with its output counted incrementally, for the long run."""

    def __init__(self, *a):
        super().__init__(*a)
        self._offset = 0
        self._count = 0

    def count_fast(self):
        with open(self.out, "rb") as source:
            source.seek(self._offset)
            data = source.read()
        cut = data.rfind(b"\n") + 1
        self._count += len(HARKEL_TRAP.findall(data[:cut]))
        self._offset += cut
        return self._count


def memory(args, harkel, sender, workdir):
    receiver = CountingHarkel(workdir, "million", harkel).start()
    try:
        rss_start = receiver.rss()
        cpu_before = receiver.cpu()
        sent, seconds, achieved = send_traps(sender, receiver.port, args.million,
                                             args.million_rate)
        receiver.settle(sent)
        cpu = receiver.cpu() - cpu_before
        rss_end = receiver.rss()
        with open(f"/proc/{receiver.proc.pid}/status") as status:
            hwm = next((int(line.split()[1]) for line in status
                        if line.startswith("VmHWM:")), 0)
    finally:
        receiver.stop()
    shown = receiver.count_fast()
    os.remove(receiver.out)
    result = {"sent": sent, "rate": args.million_rate, "achieved": achieved, "shown": shown,
              "rss_start_kib": rss_start, "rss_end_kib": rss_end, "hwm_kib": hwm,
              "cpu_us_per_trap": cpu * 1e6 / shown if shown else float("nan")}
    log(f"memory: {result}")
    return result


def run_timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Runs argv to its end; returns (status, wall seconds, user+sys seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime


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
                status, wall, cpu = run_timed(argv, e)
                if status != 0:
                    raise RuntimeError(f"{name} walk failed with {status}")
                samples[name].append((wall, cpu))
            log(f"walk pair {pair + 1}: agentcheck {samples['agentcheck'][-1]}, "
                f"snmpwalk {samples['snmpwalk'][-1]}")
    finally:
        subprocess.run([simulator, "stop", "--dir", simdir], timeout=60,
                       stdout=subprocess.DEVNULL)
    result = {"variables_ours": n_ours, "variables_theirs": n_theirs, "pairs": args.pairs,
              "argv_ours": ["PELLAMY_SNMP_PORT=" + str(agent_port)] + ours,
              "argv_theirs": theirs, "argv_simulator": start}
    for name, values in samples.items():
        result[name] = {"wall": statistics.median(v[0] for v in values),
                        "cpu": statistics.median(v[1] for v in values)}
    return result


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def harkel_start(harkel, registry):
    """Starts harkel on `registry` and a free trap port, to its listening line. Returns
    (seconds to its first line, which follows the registry's read; VmRSS and VmHWM
    once it listens, in KiB; the first line)."""
    env = dict(os.environ, PELLAMY_REGISTRY=registry, PELLAMY_COMPUTERNAME="localhost",
               PELLAMY_TRAP_PORT="0")
    start = time.monotonic()
    proc = subprocess.Popen([harkel], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline()
        seconds = time.monotonic() - start
        lines = [first] + [proc.stdout.readline() for _ in range(2)]
        if not lines[-1].startswith(b"harkel: listening"):
            raise RuntimeError(f"harkel did not start on {registry}: {lines!r}")
        rss = proc_status_kib(proc.pid, "VmRSS")
        hwm = proc_status_kib(proc.pid, "VmHWM")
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
    result = subprocess.run([binary, "--benchmark_min_time=0.5"], capture_output=True,
                            text=True, timeout=600)
    lines = [line for line in result.stdout.splitlines()
             if line.startswith(("BM_", "Benchmark", "---"))]
    return [binary, "--benchmark_min_time=0.5"], "\n".join(lines)


def chart(rows, png, workdir):
    data = os.path.join(workdir, "delivery.dat")
    rates = sorted({row["rate"] for row in rows if row["rate"]})
    # One block per receiver, each point at the rate the sender actually reached.
    with open(data, "w") as out:
        for name in ("harkel", "snmptrapd"):
            out.write(f"# {name}: offered rate, delivered %\n")
            for row in rows:
                if row["receiver"] == name and row["rate"]:
                    out.write(f"{row['achieved']:.0f} {100.0 * row['shown'] / row['sent']:.2f}\n")
            out.write("\n\n")
    script = f"""
set terminal pngcairo size 900,560 font "DejaVu Sans,11"
set output "{png}"
set title "Traps delivered against the offered rate (paced streams, loopback)"
set xlabel "offered rate, as the sender reached it (traps/s)"
set ylabel "traps delivered (%)"
set logscale x
set xrange [{min(rates) * 0.8}:{max(rates) * 1.25}]
set yrange [0:105]
set xtics ("5k" 5000, "10k" 10000, "15k" 15000, "25k" 25000, "50k" 50000, "100k" 100000, "150k" 150000, "200k" 200000)
set grid
set key bottom left
plot "{data}" index 0 using 1:2 with linespoints lw 2 pt 7 ps 1.3 title "harkel", \\
     "{data}" index 1 using 1:2 with linespoints lw 2 pt 5 ps 1.3 title "net-snmp snmptrapd"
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


def report(args, results, commands):
    rows, walk_result, mem, codec_lines, reg = (results.get(k) for k in
                                                ("intake", "walk", "memory", "codec",
                                                 "registry"))
    cpu_model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    out = ["# Benchmark results", "",
           f"Run on {datetime.datetime.now().strftime('%Y-%m-%d %H:%M %Z').strip()} "
           f"with {os.cpu_count()} cores ({cpu_model}), Linux {platform.release()}, "
           f"net.core.rmem_default {read_file('/proc/sys/net/core/rmem_default').decode().strip()}, "
           f"rmem_max {read_file('/proc/sys/net/core/rmem_max').decode().strip()}.",
           "Produced by `scripts/bench`; every figure below comes from that one run.", ""]
    targets = []
    if rows:
        out += ["## Trap intake", "",
                "Pre-encoded SNMPv1 traps (the product's enterprise, three bindings, the first "
                "a sequence number) sent over loopback by `bench/trap_sender` with sendmmsg. "
                "Delivered = trap lines in the receiver's output file after a bounded settle "
                "wait. Kernel drops = the receiving socket's drop counter.", "",
                "| offered | receiver | sent | delivered | delivered % | in order | "
                "kernel drops | CPU µs/trap | sender's rate |",
                "|---|---|---:|---:|---:|---|---:|---:|---:|"]
        for row in rows:
            offered = (f"burst of {row['count']:,}" if not row["rate"]
                       else f"{row['rate']:,}/s for {args.seconds:g} s")
            out.append(f"| {offered} | {row['receiver']} | {row['sent']:,} | {row['shown']:,} | "
                       f"{100.0 * row['shown'] / row['sent']:.1f} | "
                       f"{'yes' if row['in_order'] else 'no'} | {row['socket_drops']:,} | "
                       f"{row['cpu_us_per_trap']:.1f} | {row['achieved']:,.0f}/s |")
        if any(row["receiver"] == WineHarkel.name for row in rows):
            out += ["", f"{WineHarkel.name}: the Windows edition under Wine, in a copy of a "
                    "private prefix whose wine server stays up; its CPU counts the wine "
                    "server's share. Its socket gets the receive buffer Linux's rmem_max "
                    "allows (Windows would grant the 32 MiB asked, and Wine has no "
                    "SO_RCVBUFFORCE), and each receive goes through the wine server."]
        h_rate = highest_clean_rate(rows, "harkel")
        t_rate = highest_clean_rate(rows, "snmptrapd")
        out += ["", f"Highest paced rate held with nothing lost (of the rates measured, "
                f"counting a rate only where the sender reached it within 3 %): "
                f"harkel {h_rate:,}/s, snmptrapd {t_rate:,}/s. Where the sender's rate "
                "falls short of the rate asked for, the loopback delivery into a receiver "
                "that keeps up (its wake-ups run in the sender's system calls) is what "
                "limits the sender.", "",
                "![traps delivered against the offered rate](delivery.png)", ""]
        burst = [r for r in rows if r["receiver"] == "harkel" and r["count"] == 100000
                 and not r["rate"]]
        if burst:
            targets.append(("an unpaced burst of 100,000 traps delivered whole",
                            burst[0]["shown"] == burst[0]["sent"],
                            f"{burst[0]['shown']:,} of {burst[0]['sent']:,}"))
        paced = [r for r in rows if r["receiver"] == "harkel" and r["rate"] == 100000]
        if paced:
            targets.append(("no loss at 100,000 traps/s paced", held(paced[0]),
                            f"{paced[0]['shown']:,} of {paced[0]['sent']:,}"))
    if walk_result:
        a, b = walk_result["agentcheck"], walk_result["snmpwalk"]
        out += ["## Walk", "",
                f"The product simulator serving {args.extra:,} extra variables; "
                f"{walk_result['pairs']} alternating pairs (agentcheck's walk, then snmpwalk), "
                f"output to /dev/null. Variables listed: agentcheck "
                f"{walk_result['variables_ours']:,}, snmpwalk {walk_result['variables_theirs']:,}. "
                "CPU = user + system time of the client process.", "",
                "| walker | median wall s | median client CPU s |", "|---|---:|---:|",
                f"| agentcheck (walkSubtree) | {a['wall']:.3f} | {a['cpu']:.3f} |",
                f"| snmpwalk -v1 -On | {b['wall']:.3f} | {b['cpu']:.3f} |",
                f"| ratio agentcheck / snmpwalk | {a['wall'] / b['wall']:.2f} | "
                f"{a['cpu'] / b['cpu'] if b['cpu'] else float('nan'):.2f} |", ""]
        targets.append(("the walk no slower than snmpwalk", a["wall"] <= b["wall"],
                        f"{a['wall']:.3f} s against {b['wall']:.3f} s"))
        targets.append(("at most half of snmpwalk's client CPU", a["cpu"] <= 0.5 * b["cpu"],
                        f"{a['cpu']:.3f} s against {b['cpu']:.3f} s"))
    if mem:
        trapd_cpu = [r["cpu_us_per_trap"] for r in (rows or [])
                     if r["receiver"] == "snmptrapd" and r["rate"] and r["shown"] == r["sent"]]
        out += ["## Memory and CPU", "",
                f"harkel fed {mem['sent']:,} traps at {mem['rate']:,}/s "
                f"(sender's rate {mem['achieved']:,.0f}/s), {mem['shown']:,} shown.", "",
                "| measure | harkel | snmptrapd |", "|---|---:|---:|",
                f"| VmRSS after start-up | {mem['rss_start_kib']:,} KiB | |",
                f"| VmRSS after {mem['sent']:,} traps | {mem['rss_end_kib']:,} KiB | |",
                f"| VmHWM (peak) | {mem['hwm_kib']:,} KiB | |",
                f"| VmRSS at the end of the 100,000/s run | "
                + " | ".join(next((f"{r['rss_kib']:,} KiB" for r in (rows or [])
                                   if r["receiver"] == n and r["rate"] == 100000), "")
                             for n in ("harkel", "snmptrapd")) + " |",
                f"| CPU per trap shown | {mem['cpu_us_per_trap']:.1f} µs | "
                + (f"{min(trapd_cpu):.1f} µs (its loss-free paced runs) |" if trapd_cpu
                   else "n/a |"), ""]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--png", required=True)
    parser.add_argument("--bursts", type=int, nargs="*", default=[10000, 100000])
    parser.add_argument("--rates", type=int, nargs="*",
                        default=[5000, 10000, 15000, 25000, 50000, 100000, 150000, 200000])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--million", type=int, default=1000000)
    parser.add_argument("--million-rate", type=int, default=100000)
    parser.add_argument("--extra", type=int, default=10000)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--community", default="public")
    parser.add_argument("--registry-sizes", type=int, nargs="*", default=[20000000, 200000000])
    parser.add_argument("--registry-runs", type=int, default=3)
    parser.add_argument("--only", nargs="*",
                        default=["codec", "intake", "wine", "memory", "walk", "registry"])
    parser.add_argument("--harkel-exe", help="harkel.exe of the Windows edition, for the "
                        "row of harkel under Wine (part 'wine'); none: no such row")
    parser.add_argument("--wine-prefix", help="the booted Wine prefix it runs in (copied)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.root = os.path.abspath(args.root)
    if args.harkel_exe:
        args.harkel_exe = os.path.abspath(args.harkel_exe)
        args.wine_prefix = os.path.abspath(args.wine_prefix or "")

    harkel = os.path.join(args.build, "harkel", "harkel")
    sender = os.path.join(args.build, "bench", "trap_sender")
    walker = os.path.join(args.build, "bench", "walk_bench")
    results = {}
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
                    commands.append(shlex.join(row["argv"]) + "   # receiver, fresh for each run")
            commands.append(f"{sender} --port PORT --count N [--rate R]   # sender")
            if "wine" in args.only and args.harkel_exe:
                row = wine_intake(args, sender, workdir, results["intake"])
                commands.append(f"WINEPREFIX=<a copy of {args.wine_prefix}> "
                                + shlex.join(row["argv"]) + "   # receiver")
            chart(results["intake"], args.png, workdir)
        if "memory" in args.only:
            results["memory"] = memory(args, harkel, sender, workdir)
        if "walk" in args.only:
            results["walk"] = walk(args, args.root, walker, workdir)
            w = results["walk"]
            commands += [shlex.join(w["argv_simulator"]), shlex.join(w["argv_ours"]) + " >/dev/null",
                         shlex.join(w["argv_theirs"]) + " >/dev/null"]
        if "registry" in args.only:
            results["registry"] = registry(args, harkel, workdir)
            commands.append("PELLAMY_REGISTRY=EXPORT PELLAMY_TRAP_PORT=0 "
                            f"{harkel}   # each export, {args.registry_runs} times")
    text = report(args, results, commands)
    with open(args.results, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
