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
import os
import shutil
import sys
import tempfile

# The helpers the bench shares with the end-to-end tests: free loopback ports, bounded
# polling, the programs' registry files and environment, /proc's memory figures, Wine
# prefixes.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
# The bench's own modules: measure.py (cores, /proc's counts, the senders), receivers.py
# (the receivers under measurement), phases.py (what each phase measures), report.py
# with report_template.md (the report and its charts).
import phases  # noqa: E402
import report  # noqa: E402
from measure import pick_cores  # noqa: E402
from receivers import RECEIVERS  # noqa: E402

# The phases by the name --only gives them, in the order they run.
PHASES = {
    "codec": phases.codec,
    "intake": phases.intake,
    "wine": phases.wine,
    "json": phases.json_form,
    "busy": phases.busy,
    "profile": phases.profile,
    "sustained": phases.sustained,
    "memory": phases.memory,
    "restarts": phases.restarts,
    "walk": phases.walk,
    "registry": phases.registry,
}


def options():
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
    parser.add_argument("--only", nargs="*", default=list(PHASES),
                        help="the phases to run, of: " + " ".join(PHASES))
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
    return args


def main():
    args = options()
    pick_cores(args)
    for tool in ("taskset", "gnuplot", "strace", "perf"):
        if shutil.which(tool) is None:
            raise SystemExit(f"run_bench: {tool} is missing")
    with tempfile.TemporaryDirectory(prefix="pellamy-bench-") as workdir:
        run = phases.Run(args, workdir)
        for name, phase in PHASES.items():
            if name in args.only:
                phase(run)
        if "intake" in run.results:
            report.charts(run.results["intake"], args.png, args.cpu_png, workdir)
        commands = [report.neutral_paths(line, args.root, workdir) for line in run.commands]
    text = report.markdown(args, run.results, commands)
    with open(args.results, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
