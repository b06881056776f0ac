"""harkel as a service manager runs it, on the loopback address: the trap socket passed
to it by the protocol of sd_listen_fds(3), as systemd passes harkel.socket's, so that
harkel restarts under load without losing a trap; and readiness by the protocol of
sd_notify(3), under systemd's own systemd-socket-activate.

Every wait is bounded; none of them is a speed requirement.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

import support

LISTENING = "harkel: listening for traps..."
SPECIFIC = re.compile(r"^harkel: trap generic=6 specific=(\d+) from \(10\.0\.0\.5\)  <<< PELLAMY TRAP$",
                      re.M)


# PELLAMY_TRAP_PORT where the socket is passed: harkel does not read it then. Were it
# read, the listen would fail rather than bind a port of its own.
NO_PORT = "none"


def harkel_path():
    return support.program_path("HARKEL")


def start_activated(sock, registry, out, **extra):
    """Starts harkel with `sock` passed as a service manager passes a socket: at
    descriptor 3, with LISTEN_FDS=1 and LISTEN_PID its own process id, and
    PELLAMY_TRAP_PORT not a port. Standard output goes to the file `out`."""
    env = support.program_env(registry, trap_port=NO_PORT, LISTEN_FDS="1",
                              LISTEN_FDNAMES="traps", **extra)
    return subprocess.Popen([*support.WITH_LISTEN_PID, harkel_path()], env=env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                            **support.passing(sock.fileno()))


def socket_drops(sock):
    """The datagrams the kernel dropped on `sock` for want of room."""
    inode = str(os.fstat(sock.fileno()).st_ino)
    return next((s["drops"] for s in support.udp_sockets() if s["inode"] == inode), None)


class NumberedSender(threading.Thread):
    """Sends product traps numbered 1, 2, ... (their specific number) to the loopback
    port at `rate` a second until stopped; `sent` is how many went."""

    def __init__(self, port, rate):
        super().__init__(daemon=True)
        self.port = port
        self.rate = rate
        self.sent = 0
        self._done = threading.Event()

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            began = time.monotonic()
            while not self._done.is_set():
                due = int((time.monotonic() - began) * self.rate)
                while self.sent < due:
                    self.sent += 1
                    sock.sendto(support.v1_trap(specific=self.sent), (support.LOOPBACK, self.port))
                time.sleep(0.002)

    def finish(self):
        self._done.set()
        self.join(support.EXIT_TIMEOUT)


class RestartUnderLoad(unittest.TestCase):
    """The test holds the trap socket, as systemd holds harkel.socket's, and restarts
    harkel on it ten times while traps arrive at 5,000 a second: every trap is shown
    once, by one harkel or the next."""

    RESTARTS = 10
    RATE = 5000
    # Each harkel runs this long before the next stop, with traps arriving.
    RUN_SECONDS = 0.2

    def test_every_trap_shown_once_across_restarts(self):
        support.require(self, os.geteuid() == 0,
                        "needs root for the socket's large receive buffer (SO_RCVBUFFORCE), "
                        "which holds the traps of a restart's gap")
        sock = support.activation_socket()
        self.addCleanup(sock.close)
        port = sock.getsockname()[1]
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        registry = support.write_registry(tmp.path("registry.reg"))
        sender = NumberedSender(port, self.RATE)
        outputs = []
        sender.start()
        try:
            for run in range(self.RESTARTS + 1):
                path = tmp.path(f"out-{run}.txt")
                outputs.append(path)
                with open(path, "wb") as out:
                    proc = start_activated(sock, registry, out)
                self.addCleanup(proc.stderr.close)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                self.assertTrue(support.wait_for(
                    lambda: LISTENING.encode() in support.read_file(path)  # noqa: B023
                    or proc.poll() is not None), f"run {run}: no start-up")  # noqa: B023
                time.sleep(self.RUN_SECONDS)
                if run == self.RESTARTS:
                    break
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=support.EXIT_TIMEOUT)
                self.assertEqual(-signal.SIGTERM, proc.returncode, f"run {run}: {err!r}")
                self.assertEqual(b"", err)
        finally:
            sender.finish()
        # The last harkel shows what was left, then stops too.
        last = sender.sent
        self.assertTrue(support.wait_for(
            lambda: f"specific={last} ".encode() in support.read_file(outputs[-1]),
            timeout=30), f"trap {last}, the last sent, is not shown")
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=support.EXIT_TIMEOUT)
        self.assertEqual(0, socket_drops(sock), "the socket dropped traps: the test sent too many")
        shown = []
        for path in outputs:
            text = support.read_file(path).decode()
            self.assertTrue(text.endswith("\n"), f"{path} ends in a cut line")
            shown += [int(n) for n in SPECIFIC.findall(text)]
        missing = sorted(set(range(1, last + 1)) - set(shown))
        self.assertEqual([], missing[:20], f"{len(missing)} of {last} traps not shown")
        self.assertEqual(last, len(shown), "a trap was shown twice")
        print(f"\n{last} traps across {self.RESTARTS} restarts, each shown once", file=sys.stderr)


class UnderSystemdSocketActivate(unittest.TestCase):
    """systemd-socket-activate --datagram holds the port and starts harkel at the first
    datagram, with the socket passed; harkel tells READY=1 on the NOTIFY_SOCKET that the
    test holds once it takes traps, and STOPPING=1 at its stop."""

    def notify_socket(self, tmp, abstract):
        """A datagram socket of the local family for harkel's notifications, and the
        NOTIFY_SOCKET that names it: a path, or '@' and a name in the abstract
        namespace."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        if abstract:
            name = f"@pellamy-notify-{uuid.uuid4().hex}"
            sock.bind("\0" + name[1:])
        else:
            name = tmp.path("notify")
            sock.bind(name)
        sock.settimeout(support.LINE_TIMEOUT)
        return sock, name

    def start(self, port, env):
        """systemd-socket-activate on `port`, past its line that it listens; PortTaken
        when the port was taken first."""
        # It hands on only the variables named with -E (and a few of its own choosing).
        passed = [f"--setenv={name}" for name in sorted(env)
                  if name.startswith("PELLAMY_") or name == "NOTIFY_SOCKET"]
        proc = support.Process(["systemd-socket-activate", "--datagram", "-l",
                                f"{support.LOOPBACK}:{port}", "--fdname=traps", *passed,
                                harkel_path()], env=env)
        try:
            line = proc.expect_stderr_line()
        except AssertionError:
            proc.stop()
            raise support.PortTaken() from None
        if not line.startswith("Listening on"):
            proc.stop()
            raise support.PortTaken(line)
        return proc, port

    def test_ready_before_the_first_trap(self):
        support.require(self, shutil.which("systemd-socket-activate"),
                        "systemd-socket-activate (package systemd) is not installed")
        for label, abstract in (("a path", False), ("the abstract namespace", True)):
            with self.subTest(label), support.TempDir() as tmp:
                notify, name = self.notify_socket(tmp, abstract)
                registry = support.write_registry(tmp.path("registry.reg"))
                env = support.program_env(registry, trap_port=NO_PORT, NOTIFY_SOCKET=name)
                proc, port = support.on_free_port(lambda p: self.start(p, env))  # noqa: B023
                self.addCleanup(proc.stop)
                # The first datagram starts harkel; it is no trap, so nothing shows it.
                support.send_datagram(b"wake up", port)
                self.assertEqual(b"READY=1", notify.recv(4096))
                self.assertEqual(["  SNMP - Community name is ********",
                                  "  SNMP - Agent  name is localhost", LISTENING],
                                 proc.expect_lines(3))
                support.send_trap(port, specific=3)
                self.assertEqual(
                    "harkel: trap generic=6 specific=3 from (10.0.0.5)  <<< PELLAMY TRAP",
                    proc.expect_line())
                proc.signal(signal.SIGTERM)
                self.assertEqual(b"STOPPING=1", notify.recv(4096))
                self.assertEqual(-signal.SIGTERM, proc.wait())
                self.assertEqual("", proc.pending())


if __name__ == "__main__":
    support.main()
