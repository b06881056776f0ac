"""The Windows edition's programs under Wine, for the end-to-end tests: a private copy of
the build's Wine prefix with a wine server of its own (so that runs with different
registries go in parallel), the registry filled with `regedit /S` from the same .reg
files the POSIX edition reads, and the programs' output with CR LF line ends made LF.

    with WinePrefix(tmp.path("wine")) as wine:
        wine.import_registry(support.write_registry(tmp.path("r.reg")))
        with wine.process(agentcheck_exe, env=wine.env(trap_port=...)) as proc:
            proc.expect_line()

Environment: PELLAMY_WINE_PREFIX, the build's booted prefix (scripts/wine-prefix start);
PELLAMY_WINE_SCRIPT, scripts/wine-prefix. Standard library only; every wait is bounded.
"""

import os
import shutil
import signal
import subprocess

import support

START_TIMEOUT = 60.0
IMPORT_TIMEOUT = 60.0

# The trees the tests' registry files write; each import replaces all of them.
TEST_TREES = [
    r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\snmp",
    r"HKEY_LOCAL_MACHINE\Software\Kestrova",
]


def _script():
    path = os.environ.get("PELLAMY_WINE_SCRIPT") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
        "scripts", "wine-prefix")
    return path


def _tool(name):
    result = subprocess.run([_script(), name], capture_output=True, text=True,
                            timeout=START_TIMEOUT, check=True)
    return result.stdout.strip()


def base_prefix(path=None):
    """The booted prefix `path`, by default PELLAMY_WINE_PREFIX; RuntimeError when it is
    none."""
    path = path or os.environ.get("PELLAMY_WINE_PREFIX")
    if not path or not os.path.isfile(os.path.join(path, "system.reg")):
        raise RuntimeError(f"{path!r} does not name a booted prefix (PELLAMY_WINE_PREFIX)")
    return path


def windows_path(path):
    """The path as a Windows program names it: Wine maps drive Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unix_lines(data):
    """The bytes with every CR LF made LF."""
    return data.replace(b"\r\n", b"\n")


class WineProcess(support.Process):
    """support.Process for a Windows program: the CR LF line ends of its standard output
    and standard error read as LF."""

    def _translate(self, data):
        # A CR at the end of a piece is held until the next byte shows what it is.
        held = b"\r" if data.endswith(b"\r") else b""
        return unix_lines(data[:len(data) - len(held)]), held


class WinePrefix:
    """A copy of the build's prefix (`base`, by default PELLAMY_WINE_PREFIX) in
    `directory` with a wine server of its own, up from the start to stop(). The copy
    links the prefix's files, which Wine only reads, and copies the registry files at its
    root, which Wine writes."""

    def __init__(self, directory, base=None, boot_log=None):
        self.path = os.path.abspath(directory)
        self._boot_log = boot_log
        self.loader = _tool("loader")
        self._server_path = _tool("server")
        base = base_prefix(base)
        if os.path.exists(self.path):
            shutil.rmtree(self.path)
        # The registry files are copied and never linked, not even for a moment: the
        # wine server writes a registry file that has a second link in place (cut to
        # nothing, then written), where it otherwise writes a new file and renames it
        # over the old one. The build prefix's server saves while the unit tests change
        # its registry; a link of a copy to its files would let it rewrite them in
        # place just as another copy reads them, which then boots on half a registry.
        os.mkdir(self.path)
        shutil.copystat(base, self.path)
        for name in os.listdir(base):
            source, at = os.path.join(base, name), os.path.join(self.path, name)
            if name.endswith(".reg"):
                shutil.copy2(source, at)
            elif name != "wineserver":
                subprocess.run(["cp", "-al", source, at], check=True, timeout=START_TIMEOUT)
        self._server = None
        self._start()

    def _start(self):
        """Starts the prefix's wine server and boots the prefix."""
        self._log = open(self.path + ".server.log", "ab")
        # -p60: up while the test runs programs one after the other, and gone a minute
        # after the last should the test itself end without stopping it.
        self._server = subprocess.Popen([self._server_path, "-f", "-p60"], env=self._base_env(),
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        socket_path = f"/proc/{self._server.pid}/cwd/socket"
        if not support.wait_for(lambda: self._server.poll() is not None
                                or os.path.exists(socket_path), START_TIMEOUT):
            self.stop()
            raise RuntimeError(f"the wine server for {self.path} opened no socket")
        if self._server.poll() is not None:
            raise RuntimeError(f"the wine server for {self.path} ended at once")
        # Wine's own services start with the first program and keep its standard output
        # and error: start them here, on /dev/null, so that they never hold a test's
        # pipes open. With a boot log, their standard error (and so that of every
        # service they start, with Wine's error messages) goes there instead.
        if self._boot_log is None:
            self._run_quietly("wineboot")
            return
        env = dict(self._base_env(), WINEDEBUG="-all,err+eventlog")
        with open(self._boot_log, "ab") as log:
            subprocess.run(self.argv("wineboot"), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=log, timeout=IMPORT_TIMEOUT,
                           check=False)

    def restart(self):
        """Ends the prefix's programs and its server, and boots it again with a new one:
        as a machine's restart, its services with automatic start are started anew, and
        they take the system's environment as the registry holds it now."""
        self.stop()
        self._start()

    def _base_env(self):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.path
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def env(self, trap_port=None, snmp_port=None, computer_name="localhost", **extra):
        """The environment of a program run in this prefix, as support.program_env makes
        it, with no PELLAMY_REGISTRY (the registry is the prefix's own)."""
        return support.program_env(None, trap_port, snmp_port, computer_name,
                                   base=self._base_env(), **extra)

    def argv(self, program, *args):
        return [self.loader, program, *args]

    def process(self, program, *args, env=None, stdin=False):
        """A WineProcess running the .exe `program` in this prefix."""
        return WineProcess(self.argv(program, *args), env=env or self.env(), stdin=stdin)

    def import_registry(self, reg_file=None):
        """Replaces the test trees of the registry with the keys of `reg_file` (a
        registry export, version 5.00), or leaves them empty for None."""
        lines = ["Windows Registry Editor Version 5.00", ""]
        lines += [f"[-{tree}]" for tree in TEST_TREES]
        lines.append("")
        if reg_file is not None:
            with open(reg_file, encoding="utf-8-sig") as f:
                body = f.read().splitlines()
            if body and body[0].strip() in ("Windows Registry Editor Version 5.00", "REGEDIT4"):
                body = body[1:]
            lines += body
        combined = self.path + ".import.reg"
        with open(combined, "w", encoding="utf-8", newline="\r\n") as out:
            out.write("\n".join(lines) + "\n")
        status = self._run_quietly("regedit", "/S", windows_path(combined))
        if status != 0:
            raise RuntimeError(f"regedit /S {combined} failed ({status})")

    def _run_quietly(self, *argv):
        """Runs a Windows program of the prefix to its end, with no standard streams."""
        return subprocess.run(self.argv(*argv), env=self._base_env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=IMPORT_TIMEOUT, check=False).returncode

    def server_pid(self):
        """The process id of the prefix's wine server."""
        return self._server.pid

    def stop(self):
        """Ends the prefix's programs and its server (the one started here)."""
        if self._server is None:
            return
        server, self._server = self._server, None
        if server.poll() is None:
            subprocess.run([self._server_path, "-k"], env=self._base_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=START_TIMEOUT, check=False)
            try:
                server.wait(support.KILL_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(server.pid, signal.SIGKILL)
                server.wait(support.KILL_TIMEOUT)
        self._log.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

