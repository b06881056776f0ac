"""The phases of a run, each a function of the run (Run) that measures one thing, puts
its figures in run.results under the phase's name, and adds the command lines a reader
would type to run.commands. run_bench.py lists them in the order they run."""

import os
import shlex
import signal
import statistics
import subprocess
import sys
import time

from measure import (LOOPBACK, BusyCores, check_order, count_syscalls, log,
                     parse_perf_stat, parse_strace_summary, per_step, per_trap, pinned,
                     proc_thread_cpu, run_timed, send_traps, sender_argv, sender_result,
                     senders_top_rate, udp_drops, user_share)
from receivers import (RECEIVER_THREAD, ActivatedHarkel, Harkel, HarkelJson, Snmptrapd,
                       WineHarkel, make_receivers, on_port)
from support import (activation_socket, free_udp_port, program_env, read_file, status_kib,
                     write_large_registry)


class Run:
    """What every phase is handed: the options, the programs of the build, the run's
    temporary folder, and what the report is made of: the results by phase and the
    commands."""

    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.harkel = os.path.join(args.build, "harkel", "harkel")
        self.sender = os.path.join(args.build, "bench", "trap_sender")
        self.walker = os.path.join(args.build, "bench", "walk_bench")
        self.results = {"load_at_start": read_file("/proc/loadavg").decode().split()[:3]}
        self.commands = [shlex.join(["python3"] + sys.argv)]

    def receiver_command(self, argv, comment):
        """The command line of a receiver, pinned as it ran, with `comment`."""
        self.commands.append(shlex.join(pinned(argv, "receiver")) + "   # " + comment)

    def sender_command(self, options, comment):
        """The command line of a trap sender, pinned as it ran: `options` after its
        name, then `comment`."""
        self.commands.append(shlex.join(pinned([self.sender], "sender", 0)) + " " + options
                             + "   # " + comment)


def codec(run):
    """The codec's micro-benchmarks (bench/codec_bench.cpp), their table as Google
    Benchmark prints it."""
    binary = os.path.join(run.args.build, "bench", "codec_bench")
    argv = pinned([binary, "--benchmark_min_time=0.5"], "receiver")
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    lines = [line for line in result.stdout.splitlines()
             if line.startswith(("BM_", "Benchmark", "---"))]
    run.results["codec"] = "\n".join(lines)
    run.commands.append(" ".join(argv))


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


def intake(run):
    """Every receiver taking the bursts and the paced rates, a fresh one for each case."""
    args = run.args
    rows = []
    plans = [(n, 0) for n in args.bursts] + [(paced_count(args, r), r) for r in args.rates]
    for count, rate in plans:
        for _, make in make_receivers(args, run.harkel, run.workdir):
            receiver = make(f"{count}-{rate}")
            row = intake_run(receiver, run.sender, count, rate)
            log_intake(row)
            rows.append(row)
            # The run's output can be large; keep the disk free.
            os.remove(receiver.out)
    run.results["intake"] = rows
    seen = set()
    for row in rows:
        if row["receiver"] not in seen:
            seen.add(row["receiver"])
            run.receiver_command(row["argv"], "receiver, fresh for each case")
    run.sender_command("--port PORT --count N [--rate R]", "sender")


def wine(run):
    """harkel.exe under Wine taking a burst of 100,000 traps, its row placed after the
    Linux harkel's row for the same burst: a part of the intake, made only with it and
    with --harkel-exe."""
    args = run.args
    rows = run.results.get("intake")
    if rows is None or not args.harkel_exe:
        return
    count = 100000
    receiver = WineHarkel(run.workdir, "wine", args.harkel_exe, args.wine_prefix)
    row = intake_run(receiver, run.sender, count, 0)
    log_intake(row)
    at = next((i + 1 for i, r in enumerate(rows) if r["receiver"] == "harkel"
               and r["count"] == count and not r["rate"]), len(rows))
    rows.insert(at, row)
    os.remove(receiver.out)
    run.commands.append(f"WINEPREFIX=<a copy of {args.wine_prefix}> "
                        + shlex.join(pinned(row["argv"], "receiver")) + "   # receiver")


def json_form(run):
    """harkel --json against harkel's text form at the same offers: bursts and paced
    rates, in `json_pairs` alternating pairs of runs (text, then JSON) per offer, each on a
    fresh receiver. Gives a row per offer with both forms' runs."""
    args, harkel, sender, workdir = run.args, run.harkel, run.sender, run.workdir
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
    run.results["json"] = offers
    run.receiver_command([harkel, "--json"], "receiver of part 'json', beside the text form's")


def busy(run):
    """Every receiver at the quiet rates on a busy machine (BusyCores): CPU per trap from
    the scheduler's counts, as in the intake, whose rows at the same rates are the
    figures of the machine as it is (quiet, for the run on record)."""
    args, harkel, sender, workdir = run.args, run.harkel, run.sender, run.workdir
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
    run.results["busy"] = rows
    run.commands.append(shlex.join(["taskset", "-c", "CORE", "chrt", "--idle", "0",
                                    "python3", "-c", BusyCores.SPIN])
                        + "   # on each receiver core, for the busy machine's rows")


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


def profile(run):
    """What a trap costs each receiver at the quiet rates: CPU, context switches and
    CPU migrations from perf stat; system calls from strace -f -c (a run of its own,
    as strace slows the receiver)."""
    args, harkel, sender, workdir = run.args, run.harkel, run.sender, run.workdir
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
    run.results["profile"] = rows


def sustained(run):
    """harkel under the most that one sender, then two at once, can send, for
    `sustained_seconds`: delivered share, RSS every second, CPU of each of its threads;
    and, just before each, what the senders reach into a socket that takes nothing."""
    args, harkel, sender, workdir = run.args, run.harkel, run.sender, run.workdir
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
    run.results["sustained"] = results
    run.sender_command(f"--port PORT --start S --seconds {args.sustained_seconds:g}",
                       "each sender of the sustained runs, on a core of its own")


def memory(run):
    """harkel's memory and CPU over a million traps (--million) at --million-rate."""
    args, sender = run.args, run.sender
    receiver = Harkel(run.workdir, "million", run.harkel).start()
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
    run.results["memory"] = result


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


def restarts(run):
    """The restart phase: harkel under socket activation, harkel restarted on a port of
    its own, and snmptrapd restarted."""
    args, harkel, sender, workdir = run.args, run.harkel, run.sender, run.workdir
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
    run.results["restarts"] = rows
    for row in rows:
        run.receiver_command(row["argv"], f"{row['receiver']}, each instance")
    run.sender_command(f"--port PORT --rate {args.restart_rate} --seconds S",
                       "the sender of the restart runs")


def walk(run):
    """agentcheck's walk against snmpwalk's on the product simulator: wall time, CPU
    split into user and system time, and system calls per step."""
    args, walker, workdir = run.args, run.walker, run.workdir
    simulator = os.path.join(args.root, "scripts", "simulator")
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
    run.results["walk"] = result
    run.commands += [shlex.join(result["argv_simulator"]),
                     shlex.join(result["argv_ours"]) + " >/dev/null",
                     shlex.join(result["argv_theirs"]) + " >/dev/null"]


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


def registry(run):
    """harkel's start-up on generated registry exports of each size and encoding, the
    SNMP key near the end, against a file that holds only that key."""
    args, harkel, workdir = run.args, run.harkel, run.workdir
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
    run.results["registry"] = rows
    run.commands.append("PELLAMY_REGISTRY=EXPORT PELLAMY_TRAP_PORT=0 "
                        + shlex.join(pinned([harkel], "receiver"))
                        + f"   # each export, {args.registry_runs} times")

