"""harkel's two ways to end once it runs, through the built program on the loopback
address: a write to standard output that fails for good (a file past its size limit
among them) ends it with a line on standard error and status 1; a stop (SIGTERM,
SIGINT, SIGHUP) ends it as the signal does, but only once every trap it took is shown,
each report whole, and a second stop ends it at once.

Every wait is bounded; none of them is a speed requirement.
"""

import errno
import os
import random
import resource
import select
import signal
import subprocess
import sys
import time
import unittest

import support

STARTUP = ("  SNMP - Community name is ********\n"
           "  SNMP - Agent  name is localhost\n"
           "harkel: listening for traps...\n")
PRODUCT_OID = "1.3.6.1.4.1.121.3.1.0"
BINDINGS = 300
# Each binding's value: its number in three digits, then bytes shown as <0xff>, so that a
# report runs to some 300 KiB, written in several parts.
FILLER = 177


def failure_line(code):
    return f"harkel: cannot write to standard output: {os.strerror(code)} ({code})\n"


def big_trap(specific):
    """A product trap of 300 bindings, each value numbered."""
    varbinds = [(PRODUCT_OID, support.ber(0x04, f"{i:03d}".encode() + b"\xff" * FILLER))
                for i in range(1, BINDINGS + 1)]
    data = support.v1_trap(specific=specific, varbinds=varbinds)
    assert len(data) <= 65507, len(data)
    return data


def report_lines(specific):
    head = f"harkel: trap generic=6 specific={specific} from (10.0.0.5)  <<< PELLAMY TRAP"
    return [head] + [f".1.0 = OCTET STRING - {i:03d}" + "<0xff>" * FILLER
                     for i in range(1, BINDINGS + 1)]


def harkel_env(tmp, port):
    registry = support.write_registry(tmp.path("registry.reg"))
    return support.program_env(registry, trap_port=port)


def finish(proc, timeout=support.EXIT_TIMEOUT):
    """The status and standard error of a harkel that must end by itself."""
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=support.KILL_TIMEOUT)
        raise AssertionError(f"harkel still running {timeout}s after the failed write") from None
    return proc.returncode, err.decode("utf-8", "replace")


def stop_if_running(proc):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=support.KILL_TIMEOUT)


def mount_namespace_prefix():
    """The unshare command line that runs a command in a mount namespace of its own
    where it may mount a tmpfs, or None with the reason it cannot be had here."""
    prefixes = [["unshare", "--mount", "--propagation", "private"]]
    if os.geteuid() != 0:
        prefixes = [["unshare", "--map-root-user", "--mount", "--propagation", "private"]]
    reasons = []
    with support.TempDir() as tmp:
        for prefix in prefixes:
            probe = prefix + ["sh", "-c", 'mount -t tmpfs -o size=8k pellamy "$1" && umount "$1"',
                              "sh", tmp.name]
            try:
                result = subprocess.run(probe, capture_output=True, timeout=support.EXIT_TIMEOUT)
            except (OSError, subprocess.TimeoutExpired) as error:
                reasons.append(str(error))
                continue
            if result.returncode == 0:
                return prefix, None
            reasons.append(result.stderr.decode(errors="replace").strip())
    return None, "; ".join(reasons)


class OutputFailures(unittest.TestCase):
    """Each failure ends harkel with status 1 and one line on standard error, soon after
    the failing write: a wait bounded by EXIT_TIMEOUT, not a time asserted."""

    def start_dev_full(self, tmp, port):
        # Every write fails, the first start-up line's too.
        with open("/dev/full", "wb") as full:
            proc = subprocess.Popen([support.program_path("HARKEL")], env=harkel_env(tmp, port),
                                    stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        return proc

    def start_full_tmpfs(self, tmp, port):
        prefix, reason = mount_namespace_prefix()
        support.require(self, prefix is not None, f"no mount namespace with a tmpfs here: {reason}")
        mount = tmp.path("mnt")
        os.mkdir(mount)
        # Two pages: the start-up lines fit, a report of some 300 KiB does not.
        script = 'mount -t tmpfs -o size=8k pellamy "$1" && exec "$2" >"$1/out"'
        proc = subprocess.Popen(prefix + ["sh", "-c", script, "sh", mount,
                                          support.program_path("HARKEL")],
                                env=harkel_env(tmp, port), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The file as harkel's mount namespace sees it.
        out = f"/proc/{proc.pid}/root{mount}/out"
        started = support.wait_for(lambda: support.read_file(out) == STARTUP.encode()
                                   or proc.poll() is not None)
        if proc.poll() is None and support.read_file(out) != STARTUP.encode():
            stop_if_running(proc)
            self.fail(f"no start-up lines in {out}: {support.read_file(out)!r}")
        self.assertTrue(started)
        self.assertIsNone(proc.poll(), "harkel ended before any trap")
        return proc

    def start_closed_pipe(self, tmp, port):
        reader, writer = os.pipe()
        proc = subprocess.Popen([support.program_path("HARKEL")], env=harkel_env(tmp, port),
                                stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        os.close(writer)
        with os.fdopen(reader, "rb") as lines:
            startup = b"".join(lines.readline() for _ in range(3))
        # The reader is gone now.
        self.assertEqual(STARTUP.encode(), startup)
        self.assertIsNone(proc.poll())
        return proc

    def start_size_limited(self, tmp, port):
        # The start-up lines fit the limit (ulimit -f, systemd's LimitFSIZE=); a report of
        # some 300 KiB does not. Past it the write fails (EFBIG) instead of SIGXFSZ ending
        # harkel with the line cut and nothing said.
        limit = len(STARTUP) + 4096

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        out_path = tmp.path("out.txt")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([support.program_path("HARKEL")], env=harkel_env(tmp, port),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                    preexec_fn=limited)
        self.assertTrue(support.wait_for(
            lambda: support.read_file(out_path) == STARTUP.encode() or proc.poll() is not None))
        self.assertIsNone(proc.poll(), "harkel ended before any trap")
        return proc

    CASES = [
        # label, starter, errno of the failing write, whether harkel gets to listen
        ("/dev/full", start_dev_full, errno.ENOSPC, False),
        ("a full tmpfs", start_full_tmpfs, errno.ENOSPC, True),
        ("a pipe whose reader is gone, SIGPIPE ignored", start_closed_pipe, errno.EPIPE, True),
        ("a file past the file-size limit", start_size_limited, errno.EFBIG, True),
    ]

    def test_a_failed_write_ends_harkel(self):
        for label, start, code, listens in self.CASES:
            with self.subTest(label), support.TempDir() as tmp:
                # harkel binds a port of the system's choosing (PELLAMY_TRAP_PORT=0).
                proc = start(self, tmp, 0)
                self.addCleanup(stop_if_running, proc)
                if listens:
                    support.send_datagram(big_trap(1), support.listening_port(proc.pid))
                status, err = finish(proc)
                self.assertEqual(1, status, err)
                self.assertEqual(failure_line(code), err)


class Stops(unittest.TestCase):
    """Rounds of 300-binding traps and a stop signal at a random moment: the reports
    shown are whole, and are every trap harkel had taken, in order."""

    ROUNDS = 24
    TRAPS = 12
    SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def check_output(self, text, label):
        """Every line whole and of its form, every report complete, in order."""
        self.assertTrue(text.startswith(STARTUP), label)
        self.assertTrue(text.endswith("\n"), f"{label}: the output ends in a cut line")
        lines = text[len(STARTUP):].split("\n")[:-1]
        self.assertEqual(0, len(lines) % (BINDINGS + 1), f"{label}: a report is cut")
        shown = []
        for at in range(0, len(lines), BINDINGS + 1):
            head = lines[at]
            prefix = "harkel: trap generic=6 specific="
            self.assertTrue(head.startswith(prefix), f"{label}: {head[:80]!r}")
            specific = int(head[len(prefix):].split(" ", 1)[0])
            # Compared whole, not line by line: some 2,000 reports in all.
            self.assertTrue(lines[at:at + BINDINGS + 1] == report_lines(specific),
                            f"{label}: report of trap {specific} differs")
            shown.append(specific)
        # Every trap taken is shown: those sent first, with none left out between.
        self.assertEqual(list(range(1, len(shown) + 1)), shown,
                         f"{label}: reports out of order or left out")
        return shown

    def test_a_stop_never_cuts_a_report(self):
        rng = random.Random(20261224)
        traps = [big_trap(n) for n in range(1, self.TRAPS + 1)]
        cut_in_a_report = 0
        cut_in_the_stream = 0
        silent = None  # the round in which harkel reported nothing: the rounds end there
        for round_number in range(self.ROUNDS):
            stop = rng.choice(self.SIGNALS)
            delay = rng.uniform(0.0, 0.02)
            label = f"round {round_number} ({signal.Signals(stop).name} after {delay * 1000:.1f} ms)"
            with self.subTest(label), support.TempDir() as tmp:
                out_path = tmp.path("out.txt")
                with open(out_path, "wb") as out:
                    proc = subprocess.Popen([support.program_path("HARKEL")],
                                            env=harkel_env(tmp, 0), stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.PIPE)
                self.addCleanup(stop_if_running, proc)
                self.assertTrue(support.wait_for(
                    lambda: support.read_file(out_path) == STARTUP.encode()), label)  # noqa: B023
                port = support.listening_port(proc.pid)
                support.send_datagrams(traps, port)
                # Once harkel is reporting, stop it a little later: within a report, between
                # two, or after the last.
                if not support.wait_for(
                        lambda: b"<<< PELLAMY" in support.read_file(out_path),  # noqa: B023
                        interval=0.001):
                    silent = label
                    break
                time.sleep(delay)
                # Held still while the signal is sent, so the moment it lands is known.
                os.kill(proc.pid, signal.SIGSTOP)
                at_stop = support.read_file(out_path)
                os.kill(proc.pid, stop)
                os.kill(proc.pid, signal.SIGCONT)
                try:
                    _, err = proc.communicate(timeout=support.EXIT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"{label}: still running after the stop") from None
                self.assertEqual(-stop, proc.returncode, err)
                self.assertEqual(b"", err)
                text = support.read_file(out_path).decode()
                shown = self.check_output(text, label)
                # Written only in part when the stop came: harkel was within a report.
                if at_stop.count(b"\n") % (BINDINGS + 1) != STARTUP.count("\n"):
                    cut_in_a_report += 1
                if len(shown) < self.TRAPS:
                    cut_in_the_stream += 1
        if silent:
            self.fail(f"{silent}: harkel reported none of the {self.TRAPS} traps")
        print(f"\nstops: {cut_in_a_report} of {self.ROUNDS} came within a report's writes, "
              f"{cut_in_the_stream} before harkel had taken every trap", file=sys.stderr)
        # A report is written in parts, so some stops land between the parts.
        self.assertGreater(cut_in_a_report, 0)



def socket_queue(pid, port):
    """(bytes waiting, datagrams dropped) of the UDP socket on `port` in the network of
    process `pid`; None when there is none."""
    for sock in support.udp_sockets(pid):
        if sock["port"] == port:
            return sock["queued"], sock["drops"]
    return None


class StopWithAFullQueue(unittest.TestCase):
    """Standard output is a pipe that nobody reads while a burst arrives: harkel takes
    the traps into its queue and waits on the pipe. A stop then shows them all, once the
    pipe is read; a second stop ends it at once, pipe unread."""

    TRAPS = 20000

    def start(self, tmp):
        """A harkel writing to a pipe, past its start-up lines: (process, the pipe's
        reading end, port)."""
        reader, writer = os.pipe()
        proc = subprocess.Popen([support.program_path("HARKEL")], env=harkel_env(tmp, 0),
                                stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stop_if_running, proc)
        self.addCleanup(os.close, reader)
        self.assertEqual(STARTUP.encode(), self.read(reader, len(STARTUP)))
        return proc, reader, support.listening_port(proc.pid)

    def read(self, reader, size=None, timeout=60.0):
        """The bytes of the pipe: `size` of them, or all until it ends; bounded."""
        deadline = time.monotonic() + timeout
        data = b""
        while size is None or len(data) < size:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"the pipe gave {len(data)} bytes in {timeout}s")
            ready, _, _ = select.select([reader], [], [], left)
            if not ready:
                continue
            chunk = os.read(reader, 65536 if size is None else size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def burst(self, proc, port, count):
        """Sends `count` numbered product traps and waits until harkel has taken them
        all off its socket (none waiting there, none dropped)."""
        traps = [support.v1_trap(specific=n) for n in range(1, count + 1)]
        for at in range(0, count, 500):
            support.send_datagrams(traps[at:at + 500], port)
            time.sleep(0.002)
        self.assertTrue(support.wait_for(lambda: socket_queue(proc.pid, port)[0] == 0))
        self.assertEqual(0, socket_queue(proc.pid, port)[1], "the socket dropped traps")

    def test_a_stop_shows_every_trap_taken(self):
        with support.TempDir() as tmp:
            proc, reader, port = self.start(tmp)
            self.burst(proc, port, self.TRAPS)
            proc.send_signal(signal.SIGTERM)
            # The queue is shown once the pipe is read; then harkel ends as the signal does.
            text = self.read(reader).decode()
            _, err = proc.communicate(timeout=support.EXIT_TIMEOUT)
            self.assertEqual(-signal.SIGTERM, proc.returncode, err)
            self.assertEqual(b"", err)
            lines = text.split("\n")
            self.assertEqual("", lines.pop(), "the output ends in a cut line")
            wanted = [f"harkel: trap generic=6 specific={n} from (10.0.0.5)  <<< PELLAMY TRAP"
                      for n in range(1, self.TRAPS + 1)]
            self.assertTrue(lines == wanted, f"{len(lines)} lines, not the {self.TRAPS} traps "
                            f"in order: {lines[:2]} ... {lines[-2:]}")

    def test_a_second_stop_ends_at_once(self):
        with support.TempDir() as tmp:
            proc, _, port = self.start(tmp)
            # More than the pipe holds.
            self.burst(proc, port, 2000)
            proc.send_signal(signal.SIGTERM)
            # The first stop waits on the pipe. (A bounded wait for what must not happen.)
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(0.5)
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(support.EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise AssertionError("the second stop did not end harkel") from None
            self.assertEqual(-signal.SIGTERM, proc.returncode)


if __name__ == "__main__":
    support.main()
