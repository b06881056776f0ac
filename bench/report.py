"""The report of a run: bench/RESULTS.md's Markdown, its prose taken from
bench/report_template.md and filled in with the run's figures, each section with the
targets it checks, and the two charts, drawn with gnuplot."""

import datetime
import json
import os
import platform
import re
import statistics
import string
import subprocess

from receivers import RECEIVERS, TRAPD_CONF, ActivatedHarkel, WineHarkel
from measure import CORES
from support import read_file

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_template.md")

# What each of harkel's threads may spend on a trap under the most the senders offer.
THREAD_TARGET_US = 1.2
# The rates a monitor lives at, where harkel must cost no more than the best peer.
QUIET_RATES = (1000, 5000)
# The receivers' names in the charts' keys.
LABELS = {"harkel": "harkel", "snmptrapd": "net-snmp snmptrapd",
          "net-snmp (npm)": "net-snmp of npm (Node.js)", "pysnmp": "pysnmp 4"}


def read_template(path=TEMPLATE):
    """{section name: its text} of the report's template: each section from its line
    "@@ name" to the next such line."""
    sections, name, lines = {}, None, []
    with open(path, encoding="utf-8") as template:
        for line in template.read().splitlines():
            if line.startswith("@@ "):
                if name is not None:
                    sections[name] = "\n".join(lines)
                name, lines = line[3:].strip(), []
            elif name is not None:
                lines.append(line)
    if name is not None:
        sections[name] = "\n".join(lines)
    return sections


SECTIONS = read_template()


def prose(section, **figures):
    """The lines of the template's `section`, its ${...} filled in with `figures` (a list
    of lines goes in as those lines)."""
    values = {k: "\n".join(v) if isinstance(v, list) else str(v) for k, v in figures.items()}
    return string.Template(SECTIONS[section]).substitute(values).split("\n")


def over(a, b):
    """a / b, NaN where b is 0."""
    return a / b if b else float("nan")


def header(args, results):
    cpu_model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    return prose("header",
                 date=datetime.datetime.now().strftime('%Y-%m-%d %H:%M %Z').strip(),
                 cores=os.cpu_count(), cpu_model=cpu_model, release=platform.release(),
                 rmem_default=read_file("/proc/sys/net/core/rmem_default").decode().strip(),
                 rmem_max=read_file("/proc/sys/net/core/rmem_max").decode().strip(),
                 load_start=" ".join(results["load_at_start"]),
                 load_end=" ".join(read_file("/proc/loadavg").decode().split()[:3]),
                 receiver_cores=",".join(map(str, CORES["receiver"])),
                 sender_cores=",".join(map(str, CORES["sender"])), peers=peer_versions(args))


def intake_report(args, results):
    rows = results["intake"]
    out = prose("intake")
    for row in rows:
        out.append(f"| {offered_text(row)} | {row['receiver']} | {row['sent']:,} | "
                   f"{row['shown']:,} | {100.0 * row['shown'] / row['sent']:.1f} | "
                   f"{'yes' if row['in_order'] else 'no'} | {row['socket_drops']:,} | "
                   f"{row['cpu_us_per_trap']:.1f} | {row['switches_per_trap']:.2f} | "
                   f"{row['hwm_kib']:,} KiB | {row['achieved']:,.0f}/s |")
    if any(row["receiver"] == WineHarkel.name for row in rows):
        out += prose("intake wine", name=WineHarkel.name)
    names = [n for n in RECEIVERS if any(r["receiver"] == n for r in rows)]
    out += prose("intake rates", highest=", ".join(f"{n} {highest_clean_rate(rows, n):,}/s"
                                                   for n in names))
    rates = sorted({r["rate"] for r in rows if r["rate"]})
    out += ["| rate | " + " | ".join(names) + " |", "|---:|" + "---:|" * len(names)]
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
    return out, intake_targets(rows)


def json_report(args, results):
    """The section on --json and its targets."""
    offers = results["json"]
    out = prose("json", pairs=args.json_pairs)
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


def busy_report(args, results):
    """The busy machine's rows beside the intake's."""
    rows, busy = results.get("intake"), results["busy"]
    out = prose("busy")
    for row in busy:
        calm = next((r for r in rows or [] if r["receiver"] == row["receiver"]
                     and r["rate"] == row["rate"]), None)
        out.append(f"| {row['rate']:,}/s | {row['receiver']} | "
                   + (f"{calm['cpu_us_per_trap']:.1f}" if calm else "") + " | "
                   f"{row['cpu_us_per_trap']:.1f} | "
                   f"{100.0 * row['shown'] / row['sent']:.1f} |")
    out.append("")
    return out, []


def quiet_rates_report(args, results):
    """The quiet rates' targets, on the machine as it is (the intake's rows) and on the
    busy machine: targets only."""
    return [], quiet_rate_targets(results.get("intake"), results.get("busy"))


def profile_report(args, results):
    quiet = results["profile"]
    out = prose("profile")
    for row in quiet:
        calls = sorted(((k, v) for k, v in row["calls"].items() if v >= 0.1),
                       key=lambda kv: -kv[1])
        out.append(f"| {row['rate']:,}/s | {row['receiver']} | "
                   f"{100.0 * row['shown'] / row['sent']:.1f} | {row['cpu_us']:.1f} | "
                   f"{row['switches']:.2f} | {row['migrations']:.3f} | "
                   f"{sum(row['calls'].values()):.2f} | "
                   + ", ".join(f"{k} {v:.2f}" for k, v in calls) + " |")
    out.append("")
    return out, []


def restarts_report(args, results):
    restart_rows = results["restarts"]
    out = prose("restarts", rate=f"{args.restart_rate:,}", restarts=args.restarts,
                interval=f"{args.restart_interval:g}")

    def spread(values):
        return f"{statistics.median(values):.1f} / {max(values):.1f}"

    for row in restart_rows:
        out.append(f"| {row['receiver']} | {row['restarts']} | {row['rate']:,}/s | "
                   f"{row['sent']:,} | {row['shown']:,} | {row['lost']:,} | "
                   f"{100.0 * row['lost'] / row['sent']:.2f} | {row['twice']:,} | "
                   f"{spread(row['stop_ms'])} | {spread(row['start_ms'])} | "
                   f"{spread(row['gap_ms'])} |")
    out.append("")
    targets = []
    activated = next((r for r in restart_rows if r["receiver"] == ActivatedHarkel.name), None)
    if activated:
        targets.append((f"no trap lost across {activated['restarts']} restarts at "
                        f"{activated['rate']:,}/s under socket activation",
                        activated["lost"] == 0 and activated["twice"] == 0,
                        f"{activated['lost']:,} lost, {activated['twice']:,} shown twice "
                        f"of {activated['sent']:,}"))
    return out, targets


def sustained_report(args, results):
    long_runs = results["sustained"]
    out = prose("sustained", seconds=f"{args.sustained_seconds:g}",
                top_rate_seconds=f"{args.top_rate_seconds:g}")
    for run in long_runs:
        out.append(f"| {run['senders']} | {run['top_rate']:,.0f}/s | {run['sent']:,} | "
                   f"{run['offered']:,.0f}/s | "
                   f"{run['shown']:,} | {100.0 * run['shown'] / run['sent']:.2f} | "
                   f"{run['drops']:,} | {run['sent'] - run['shown'] - run['drops']:,} | "
                   f"{run['shown_rate']:,.0f}/s | "
                   f"{run['cpu_us_per_trap']:.1f} | {run['main_us_per_trap']:.2f} | "
                   f"{run['receiver_us_per_trap']:.2f} | {run['rss_start_kib']:,} KiB | "
                   f"{run['rss_end_kib']:,} KiB | {run['hwm_kib']:,} KiB |")
    out += prose("sustained samples")
    out += ["| s | " + " | ".join(f"{r['senders']} sender(s): RSS | shown"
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
    targets = []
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
    return out, targets


def walk_report(args, results):
    walk_result = results["walk"]
    a, b = walk_result["agentcheck"], walk_result["snmpwalk"]
    (ours_steady, ours_other), (theirs_steady, theirs_other) = (
        walk_result["syscalls"]["agentcheck"], walk_result["syscalls"]["snmpwalk"])

    def calls_text(steady):
        return ", ".join(f"{name} {count:.2f}" for name, count in steady.items())

    def walker(figures, steady, other):
        return {"wall": f"{figures['wall']:.3f}", "cpu": f"{figures['cpu']:.3f}",
                "user_share": f"{100 * figures['user_share']:.0f}",
                "user": f"{figures['user']:.3f}", "sys": f"{figures['sys']:.3f}",
                "calls": f"{sum(steady.values()):.2f} ({calls_text(steady)})", "other": other}

    figures = {f"{who}_{k}": v for who, (f, steady, other) in
               (("ours", (a, ours_steady, ours_other)),
                ("theirs", (b, theirs_steady, theirs_other)))
               for k, v in walker(f, steady, other).items()}
    out = prose("walk", extra=f"{args.extra:,}", pairs=walk_result["pairs"],
                variables_ours=f"{walk_result['variables_ours']:,}",
                variables_theirs=f"{walk_result['variables_theirs']:,}",
                ratio_wall=f"{a['wall'] / b['wall']:.2f}",
                ratio_cpu=f"{over(a['cpu'], b['cpu']):.2f}",
                ratio_user=f"{over(a['user'], b['user']):.2f}",
                ratio_sys=f"{over(a['sys'], b['sys']):.2f}", **figures)
    targets = [
        ("both walkers list the same variables",
         walk_result["variables_ours"] == walk_result["variables_theirs"],
         f"agentcheck {walk_result['variables_ours']:,}, snmpwalk "
         f"{walk_result['variables_theirs']:,}"),
        ("the walk no slower than snmpwalk", a["wall"] <= b["wall"],
         f"{a['wall']:.3f} s against {b['wall']:.3f} s"),
        ("two system calls per walk step (a send and a receive)",
         round(sum(ours_steady.values()), 2) <= 2.0,
         f"{sum(ours_steady.values()):.2f} ({calls_text(ours_steady)})"),
        ("user CPU below snmpwalk's", a["user"] < b["user"],
         f"{a['user']:.3f} s against {b['user']:.3f} s "
         f"({over(a['user'], b['user']):.2f})"),
    ]
    return out, targets


def memory_report(args, results):
    mem = results["memory"]
    out = prose("memory", sent=f"{mem['sent']:,}", rate=f"{mem['rate']:,}",
                achieved=f"{mem['achieved']:,.0f}", shown=f"{mem['shown']:,}",
                rss_start=f"{mem['rss_start_kib']:,}", rss_end=f"{mem['rss_end_kib']:,}",
                hwm=f"{mem['hwm_kib']:,}", cpu=f"{mem['cpu_us_per_trap']:.1f}")
    targets = [("resident memory flat, under 8 MiB, after 1,000,000 traps",
                mem["rss_end_kib"] < 8192 and mem["shown"] == mem["sent"],
                f"{mem['rss_start_kib']:,} KiB → {mem['rss_end_kib']:,} KiB")]
    return out, targets


def registry_report(args, results):
    reg = results["registry"]
    base = reg[0]
    out = prose("registry", runs=args.registry_runs)
    for row in reg:
        read = row["seconds"] - base["seconds"]
        rate = (f"{row['bytes'] / read / 1e6:,.0f}" if row is not base and read > 0
                else "")
        out.append(f"| {row['label']} | {row['encoding']} | {row['bytes']:,} | "
                   f"{'yes' if row['found'] else '**no**'} | {row['seconds']:.3f} | "
                   f"{read:.3f} | {rate} | {row['rss_kib']:,} KiB | "
                   f"{row['hwm_kib']:,} KiB |")
    out.append("")
    targets = []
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
    return out, targets


def codec_report(args, results):
    codec_lines = results["codec"]
    return prose("codec", lines=codec_lines), []


# The report's sections in their order, each with the phase whose results it shows (it
# is left out without them; None: never) and giving its lines and the targets it checks.
SECTION_REPORTS = (
    ("intake", intake_report),
    ("json", json_report),
    ("busy", busy_report),
    (None, quiet_rates_report),
    ("profile", profile_report),
    ("restarts", restarts_report),
    ("sustained", sustained_report),
    ("walk", walk_report),
    ("memory", memory_report),
    ("registry", registry_report),
    ("codec", codec_report),
)


def markdown(args, results, commands):
    """The report of a run: `results` by phase, `commands` the command lines shown."""
    out = header(args, results)
    targets = []
    for phase, section in SECTION_REPORTS:
        if phase is not None and not results.get(phase):
            continue
        lines, checked = section(args, results)
        out += lines
        targets += checked
    if targets:
        out += prose("targets")
        out += [f"| {name} | {'yes' if ok else '**no**'} | {detail} |"
                for name, ok, detail in targets]
        out.append("")
    out += prose("commands", commands=commands, trapd_conf=TRAPD_CONF.rstrip("\n"))
    out.append("")
    return "\n".join(out)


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


def offered_text(row):
    if not row["rate"]:
        return f"burst of {row['count']:,}"
    return f"{row['rate']:,}/s for {row['count'] / row['rate']:g} s"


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


def neutral_paths(line, root, workdir):
    """A command line as a user would type it in the repository: paths inside it relative
    to its root (the root itself "."), and the run's temporary folder as WORK."""
    line = line.replace(root.rstrip("/") + "/", "").replace(workdir.rstrip("/"), "WORK")
    return re.sub(r"(?<=[\s=])" + re.escape(root.rstrip("/")) + r"(?=\s|$)", ".", line)
