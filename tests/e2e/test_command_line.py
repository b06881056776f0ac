"""The command line of both built programs: --help, --version and what they do not take,
each with its status and nothing else done; and the line that names a PELLAMY_ port
setting that is not a port number, before the failure lines that follow it.

The programs run with standard error joined to standard output where the order of the
two matters. Each run is short but for agentcheck's with a bad trap port, which goes
through its whole script.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import fake_agent as fa
import support
import test_agentcheck as ac
import test_harkel as hk

SOURCE_DIR = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


PROGRAMS = [("harkel", "HARKEL"), ("agentcheck", "AGENTCHECK")]


def usage_error(name, line):
    return f"{name}: {line}\nTry '{name} --help'.\n"


def run(argv, env=None, merged=False, timeout=support.EXIT_TIMEOUT, stdin=subprocess.DEVNULL):
    """Runs `argv` to its end: (status, standard output, standard error), the two joined
    in the first when `merged`."""
    result = subprocess.run(argv, env=env, stdin=stdin, capture_output=not merged,
                            stdout=subprocess.PIPE if merged else None,
                            stderr=subprocess.STDOUT if merged else None, timeout=timeout,
                            check=False)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            (result.stderr or b"").decode("utf-8", "replace"))


class Options(unittest.TestCase):
    def setUp(self):
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.env = support.program_env(support.write_registry(self.tmp.path("registry.reg")),
                                       trap_port=0)

    def cases(self, name):
        version = f"{name} {project_version()}\n"
        own = {"harkel": [
            (["--output"], 2, "", usage_error(name, "option '--output' requires an argument")),
            (["--json=1"], 2, "", usage_error(name, "option '--json' doesn't allow an argument")),
        ], "agentcheck": [
            (["--json"], 2, "", usage_error(name, "unrecognized option '--json'")),
        ]}[name]
        return [
            # arguments, status, standard output (None: the usage), standard error
            (["--help"], 0, None, ""),
            (["-h"], 0, None, ""),
            (["--version"], 0, version, ""),
            (["-V"], 0, version, ""),
            (["--bogus"], 2, "", usage_error(name, "unrecognized option '--bogus'")),
            (["--bogus", "--help"], 2, "", usage_error(name, "unrecognized option '--bogus'")),
            (["1"], 2, "", usage_error(name, "unexpected argument '1'")),
            # Windows' help is no option elsewhere.
            (["/?"], 2, "", usage_error(name, "unexpected argument '/?'")),
            *own,
        ]

    def test_each_program(self):
        for name, variable in PROGRAMS:
            for argv, status, stdout, stderr in self.cases(name):
                with self.subTest(name=name, argv=argv):
                    got = run([support.program_path(variable), *argv], env=self.env)
                    self.assertEqual(status, got[0])
                    if stdout is None:
                        self.assertTrue(got[1].startswith(f"Usage: {name} [OPTION]"), got[1])
                        for option in ("--help", "--version", "PELLAMY_TRAP_PORT"):
                            self.assertIn(option, got[1])
                        if name == "harkel":
                            self.assertIn("--json", got[1])
                            self.assertIn("--output FILE", got[1])
                    else:
                        self.assertEqual(stdout, got[1])
                    self.assertEqual(stderr, got[2])

    def test_nothing_else_is_done(self):
        # No registry read and no socket: under strace, neither the registry file is
        # opened nor a socket made.
        strace = shutil.which("strace")
        support.require(self, strace is not None, "no strace (Debian package strace)")
        registry = self.env["PELLAMY_REGISTRY"]
        # LeakSanitizer cannot run under a tracer: in a sanitized build it would end the
        # program.
        env = dict(self.env, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for name, variable in PROGRAMS:
            for argv in (["--help"], ["--version"], ["--bogus"]):
                with self.subTest(name=name, argv=argv):
                    with tempfile.NamedTemporaryFile(prefix="pellamy-strace-") as trace:
                        status = subprocess.run(
                            [strace, "-f", "-qq", "-e", "trace=open,openat,socket", "-o",
                             trace.name, support.program_path(variable), *argv],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=60, check=False).returncode
                        calls = trace.read().decode("utf-8", "replace")
                    self.assertEqual(2 if argv == ["--bogus"] else 0, status)
                    self.assertNotIn(os.path.basename(registry), calls)
                    self.assertNotIn("socket(", calls)


BAD_PORTS = [" 161", "161 ", "+161", "-1", "0x10", "65536", "1e3", "16two"]


def bad_line(name, variable, value, lowest):
    return f'{name}: {variable} is "{value}", not a port number from {lowest} to 65535'


class BadPortSettings(unittest.TestCase):
    def setUp(self):
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.registry = support.write_registry(self.tmp.path("registry.reg"))

    def test_harkel(self):
        startup = f"{hk.COMMUNITY_LINE}\n{hk.AGENT_LINE}\n"
        cases = [(v, "PELLAMY_SNMP_PORT", 1, dict(snmp_port=v, trap_port=0)) for v in BAD_PORTS]
        cases.append(("0", "PELLAMY_SNMP_PORT", 1, dict(snmp_port="0", trap_port=0)))
        cases += [(v, "PELLAMY_TRAP_PORT", 0, dict(trap_port=v)) for v in BAD_PORTS]
        for value, variable, lowest, ports in cases:
            with self.subTest(variable=variable, value=value):
                env = support.program_env(self.registry, **ports)
                status, output, _ = run([hk.harkel_path()], env=env, merged=True)
                failure = (hk.StartUpFailures.NO_SESSION if variable == "PELLAMY_SNMP_PORT"
                           else "error on SnmpMgrTrapListen 42\n")
                self.assertEqual(
                    startup + bad_line("harkel", variable, value, lowest) + "\n" + failure, output)
                self.assertEqual(1, status)

    def test_agentcheck_agent_port(self):
        for value in BAD_PORTS + ["0"]:
            with self.subTest(value=value):
                env = support.program_env(self.registry, snmp_port=value, trap_port=0)
                status, output, _ = run([support.program_path("AGENTCHECK")], env=env,
                                        merged=True)
                self.assertEqual(
                    "\n".join(ac.NO_CONFIGURATION + ac.SETUP[:2]) + "\n"
                    + bad_line("agentcheck", "PELLAMY_SNMP_PORT", value, 1) + "\n"
                    + "Init     |ERROR - cannot connect to SNMP Manager !!\n\n", output)
                self.assertEqual(1, status)

    def test_agentcheck_trap_port(self):
        # The watcher fails at once and the script runs on without it.
        with fa.FakeAgent(ac.SIMPLE_VARIABLES, community=b"public") as agent:
            env = support.program_env(self.registry, snmp_port=agent.port, trap_port="0x10")
            status, output, _ = run([support.program_path("AGENTCHECK")], env=env, merged=True,
                                    timeout=ac.RUN_TIMEOUT)
        lines = ac.transcript(output)
        at = lines.index("TrapWatch|error on SnmpMgrTrapListen 42")
        self.assertEqual(bad_line("agentcheck", "PELLAMY_TRAP_PORT", "0x10", 0), lines[at - 1])
        self.assertEqual(1, sum(line.startswith("agentcheck: ") for line in lines))
        self.assertEqual(ac.PROMPT, lines[-1])
        self.assertEqual(1, status)


if __name__ == "__main__":
    support.main()
