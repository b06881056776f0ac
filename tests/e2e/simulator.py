"""The product agent simulator for the end-to-end tests: net-snmp's snmpd on a loopback
port serving the product subtree through pellamy_agent_handler, started and stopped by
scripts/simulator; a trap listener that decodes SNMPv1 traps (with ber.py); and the
environment that keeps net-snmp's tools away from /etc/snmp and /var/lib/snmp.

    with TrapListener() as traps, start_simulator(workdir, traps.port) as sim:
        run_snmp(sim.workdir, "snmpwalk", "-v1", "-c", sim.community, "-On", sim.address, PREFIX)
        trap = traps.receive()

The agent's port is picked free, and picked again when another process takes it first.
The handler is found through PELLAMY_AGENT_HANDLER (set by CTest), else by the script.
Standard library only; every wait has a time limit.
"""

import atexit
import os
import socket
import subprocess
import time

from ber import V1Trap, decode_v1_trap  # noqa: F401  (V1Trap: the records of receive())
from support import LOOPBACK, PortTaken, on_free_port

SOURCE_DIR = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "simulator")

PREFIX = "1.3.6.1.4.1.121"
TRAP_ENTERPRISE = PREFIX + ".2"

# The writable variables of the alert request, in the order of the request.
ALERT_CODE = PREFIX + ".2.7.0"
ALERT_SOURCE = PREFIX + ".2.8.0"
ALERT_TEXT = PREFIX + ".2.9.0"
ALERT_LEVEL = PREFIX + ".2.10.0"

START_TIMEOUT = 60.0
TOOL_TIMEOUT = 60.0
TRAP_TIMEOUT = 10.0


def snmp_env(workdir):
    """The environment for net-snmp's tools run by a test: no MIB files, no
    configuration from /etc/snmp, persistent files under `workdir`."""
    env = dict(os.environ)
    persist = os.path.join(workdir, "persist")
    os.makedirs(persist, exist_ok=True)
    env["SNMP_PERSISTENT_DIR"] = persist
    env["SNMPCONFPATH"] = workdir
    env["MIBS"] = ""
    return env


def run_snmp(workdir, tool, *args, timeout=TOOL_TIMEOUT):
    """Runs one of net-snmp's tools (snmpwalk, snmpset, snmpget, ...) with `-m ''` and
    the environment of snmp_env; returns the CompletedProcess (text)."""
    return subprocess.run([tool, "-m", "", *args], env=snmp_env(workdir), capture_output=True,
                          text=True, timeout=timeout, check=False)


class Simulator:
    """A running simulator started by start_simulator. stop() ends it (and is safe to
    call again); leaving the `with` block stops it too."""

    def __init__(self, workdir, agent_port, trap_port, community, extra):
        self.workdir = workdir
        self.agent_port = agent_port
        self.trap_port = trap_port
        self.community = community
        self.extra = extra
        self.address = f"{LOOPBACK}:{agent_port}"
        with open(os.path.join(workdir, "snmpd.pid"), encoding="ascii") as f:
            self.pid = int(f.read().strip())
        self._stopped = False
        atexit.register(self.stop)

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        atexit.unregister(self.stop)
        result = subprocess.run([SCRIPT, "stop", "--dir", self.workdir], capture_output=True,
                                text=True, timeout=START_TIMEOUT, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"scripts/simulator stop failed: {result.stderr}")

    def log(self):
        """What snmpd and the handler have written to their log so far."""
        try:
            with open(os.path.join(self.workdir, "snmpd.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def start_simulator(workdir, trap_port, community="public", extra=0, handler=None):
    """Starts the simulator with its files in `workdir` (created if missing), the agent on
    127.0.0.1 at a free port and the red-alert trap going to 127.0.0.1:trap_port. Returns
    the Simulator once the agent answers; raises RuntimeError with the script's message
    when it does not start (the script then leaves nothing running), PortTaken when the
    port picked was taken on every try."""
    os.makedirs(workdir, exist_ok=True)

    def start(port):
        argv = [SCRIPT, "start", "--dir", workdir, "--agent-port", str(port),
                "--trap-port", str(trap_port), "--community", community, "--extra", str(extra)]
        if handler:
            argv += ["--handler", handler]
        result = subprocess.run(argv, capture_output=True, text=True, timeout=START_TIMEOUT,
                                check=False)
        if result.returncode == 3:
            raise PortTaken(result.stderr)
        if result.returncode != 0:
            raise RuntimeError(f"scripts/simulator start failed: {result.stderr}")
        return Simulator(workdir, port, trap_port, community, extra)

    return on_free_port(start)


# -- traps ---------------------------------------------------------------------------

class TrapListener:
    """A UDP socket on 127.0.0.1 and a free port (`port`) that receives traps."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((LOOPBACK, 0))
        self.port = self._sock.getsockname()[1]

    def receive_datagram(self, timeout=TRAP_TIMEOUT):
        """The next datagram, or None when none comes within `timeout` seconds."""
        self._sock.settimeout(timeout)
        try:
            return self._sock.recv(65535)
        except socket.timeout:
            return None

    def receive(self, timeout=TRAP_TIMEOUT):
        """The next trap, decoded, or None when none comes in time."""
        data = self.receive_datagram(timeout)
        return None if data is None else decode_v1_trap(data)

    def drain(self, timeout):
        """Every trap that arrives until none has come for `timeout` seconds (at most
        100 of them)."""
        traps = []
        deadline = time.monotonic() + 100 * timeout
        while len(traps) < 100 and time.monotonic() < deadline:
            trap = self.receive(timeout)
            if trap is None:
                break
            traps.append(trap)
        return traps

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
