"""scripts/demo with the programs of this build: a whole harkel demo, and both demos
interrupted as Ctrl-C at a terminal interrupts them (SIGINT to the demo's process
group). Either way everything it started is stopped and its files are removed; after
Ctrl-C it says so on a line of its own, after a line end."""

import os
import pty
import re
import signal
import socket
import unittest

import support

BUILD = os.environ.get("PELLAMY_BUILD_DIR", "")
SOURCE = os.environ.get("PELLAMY_SOURCE_DIR", "")

# Building nothing, the demo starts the simulator in a second or two; agentcheck's
# first prompt follows its first walk, two seconds later.
DEMO_TIMEOUT = 60.0

PROMPT = ">>>>>>>>>|enter g to continue     "
INTERRUPTED = "=== interrupted: the simulator was stopped and the demo's files removed"
INTERRUPTED_HARKEL = ("=== interrupted: harkel and the simulator were stopped and the demo's "
                      "files removed")
STATUS_AFTER_CTRL_C = 130


class Demo(unittest.TestCase):
    def setUp(self):
        if not BUILD or not os.path.isdir(BUILD):
            self.fail(f"PELLAMY_BUILD_DIR does not name a build: {BUILD!r}")
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)
        # The demo's own folder is made in here, so that what is left of it shows.
        self.env = dict(os.environ, PELLAMY_DEMO_BUILD=BUILD, TMPDIR=self.tmp.name)
        self.work_prefix = os.path.join(self.tmp.name, "pellamy-demo.")

    def start(self, mode, stdin=False):
        proc = support.Process([os.path.join(SOURCE, "scripts", "demo"), mode], env=self.env,
                               stdin=stdin, new_session=True)
        self.addCleanup(proc.stop)
        return proc

    def processes_of_the_demo(self):
        """The processes that name the demo's folder in their command line or
        environment: the simulator, its handler, harkel, tail."""
        found = []
        marker = self.work_prefix.encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            for part in ("cmdline", "environ"):
                try:
                    with open(f"/proc/{entry}/{part}", "rb") as f:
                        if marker in f.read():
                            found.append(int(entry))
                            break
                except OSError:
                    continue
        return found

    def assert_all_gone(self, output):
        left = support.wait_for(lambda: not self.processes_of_the_demo(), timeout=15.0)
        self.assertTrue(left, f"still running: {self.processes_of_the_demo()}\n{output}")
        self.assertEqual(os.listdir(self.tmp.name), [], output)
        match = re.search(r"agent is on 127\.0\.0\.1:(\d+)", output)
        self.assertIsNotNone(match, output)
        # The agent's port is free again.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((support.LOOPBACK, int(match.group(1))))

    def test_harkel_demo_shows_both_traps_and_leaves_nothing(self):
        proc = self.start("harkel")
        status = proc.wait(timeout=DEMO_TIMEOUT)
        output = proc.rest()
        self.assertEqual(status, 0, output + proc.stderr())
        self.assertIn("harkel: trap generic=6 specific=2 from (127.0.0.1)  <<< PELLAMY TRAP",
                      output)
        self.assertIn("harkel: trap generic=0 specific=0 from (10.1.2.3)  (foreign enterprise)",
                      output)
        self.assertTrue(output.endswith("=== 2 traps shown; stopping harkel\n"), output)
        self.assertNotIn("interrupted", output)
        self.assert_all_gone(output)

    def test_ctrl_c_at_the_prompt_ends_the_line_and_says_what_was_cleaned_up(self):
        # A terminal on standard input, so that agentcheck waits at its prompt.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        proc = self.start("agentcheck", stdin=slave)
        before = proc.expect_text(PROMPT, timeout=DEMO_TIMEOUT)
        self.assertIn("Walk     |End of MIB subtree reached.", before)
        proc.signal_group(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=DEMO_TIMEOUT), STATUS_AFTER_CTRL_C)
        # The prompt's line is ended first; the message is the one line after it.
        self.assertEqual(proc.rest(), "\n" + INTERRUPTED + "\n")
        self.assert_all_gone(before)

    def test_ctrl_c_while_harkel_runs_stops_it_too(self):
        proc = self.start("harkel")
        # harkel starts first, then the simulator that sends to it.
        started = "=== the simulator's agent is on"
        before = proc.expect_text(started, timeout=DEMO_TIMEOUT) + started
        before += proc.expect_text("\n", timeout=DEMO_TIMEOUT) + "\n"
        proc.signal_group(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=DEMO_TIMEOUT), STATUS_AFTER_CTRL_C)
        output = before + proc.rest()
        self.assertTrue(output.endswith("\n\n" + INTERRUPTED_HARKEL + "\n"), output)
        self.assert_all_gone(output)


if __name__ == "__main__":
    support.main()
