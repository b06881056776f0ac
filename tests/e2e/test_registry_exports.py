"""harkel on registry exports of a whole machine's size: generated files of 20 MB and
200 MB, UTF-8 and UTF-16, with the SNMP service's key near the end. Discovery finds
the community, and harkel's memory once it listens (and its peak) stays within 1 MiB
of a run on a file that holds only that key.

Memory is not compared in sanitized builds (PELLAMY_SANITIZE set), whose allocators
keep freed memory aside. The time of the read is a benchmark figure (scripts/bench),
not checked here.
"""

import os
import unittest

import support

COMMUNITY_LINE = "  SNMP - Community name is ********"
LISTENING = "harkel: listening for traps..."
MARGIN_KIB = 1024
# harkel reads the whole file before its first line. Under ThreadSanitizer a 200 MB
# UTF-16 export takes about 30 s on an idle pair of cores and a minute beside two busy
# loops: the bound on its start-up lines is far past that, a limit for a hang only.
STARTUP_TIMEOUT = 300.0
SANITIZED = bool(os.environ.get("PELLAMY_SANITIZE"))


def status_kib(pid, field):
    kib = support.status_kib(pid, field)
    if not kib:
        raise AssertionError(f"no {field} for {pid}")
    return kib


def start_harkel(test, registry):
    """Runs harkel on `registry` until it listens and shows a trap; returns its start-up
    lines, VmRSS and VmHWM in KiB. harkel is stopped afterwards."""
    env = support.program_env(registry, trap_port=0)
    with support.Process([support.program_path("HARKEL")], env=env) as proc:
        startup = proc.expect_lines(3, timeout=STARTUP_TIMEOUT)
        test.assertEqual(LISTENING, startup[-1], proc.stderr())
        port = support.listening_port(proc.pid)
        rss = status_kib(proc.pid, "VmRSS")
        hwm = status_kib(proc.pid, "VmHWM")
        support.send_trap(port, varbinds=[("1.3.6.1.4.1.121.3.1.0", "i", 7)])
        test.assertEqual("harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP",
                         proc.expect_line())
        test.assertEqual(".1.0 = INTEGER - 7", proc.expect_line())
    return startup, rss, hwm


class LargeExports(unittest.TestCase):
    CASES = [
        # bytes, encoding
        (20_000_000, "utf-8"),
        (20_000_000, "utf-16"),
        (200_000_000, "utf-8"),
        (200_000_000, "utf-16"),
    ]

    def test_discovery_and_memory(self):
        with support.TempDir() as tmp:
            small = support.write_large_registry(tmp.path("small.reg"), 0)
            _, base_rss, base_hwm = start_harkel(self, small)
            for size, encoding in self.CASES:
                with self.subTest(f"{size // 1_000_000} MB {encoding}"):
                    path = support.write_large_registry(tmp.path("export.reg"), size, encoding)
                    try:
                        startup, rss, hwm = start_harkel(self, path)
                    finally:
                        os.remove(path)
                    self.assertEqual(COMMUNITY_LINE, startup[0])
                    if SANITIZED:
                        continue
                    self.assertLessEqual(rss, base_rss + MARGIN_KIB,
                                         f"VmRSS {rss} KiB against {base_rss} KiB")
                    self.assertLessEqual(hwm, base_hwm + MARGIN_KIB,
                                         f"VmHWM {hwm} KiB against {base_hwm} KiB")


if __name__ == "__main__":
    support.main()
