"""The installed tools: `cmake --install` into a staging folder, the programs run from
there, the manual pages linted, the systemd unit verified, and the Debian package's
contents, dependencies, changelog and lintian's verdict. Everything on the loopback
address.

PELLAMY_INSTALL_TESTS selects the part: "install" (everything but the package) or
"package" (the Debian package); unset, both.
"""

import gzip
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import unittest

import simulator
import support

BUILD = os.environ.get("PELLAMY_BUILD_DIR", "")
SOURCE = os.environ.get("PELLAMY_SOURCE_DIR", "")
CMAKE = os.environ.get("PELLAMY_CMAKE") or shutil.which("cmake") or "cmake"
CPACK = os.environ.get("PELLAMY_CPACK") or shutil.which("cpack") or "cpack"

COMMAND_TIMEOUT = 120


def run(argv, **kwargs):
    """Runs a tool to its end (bounded) and returns the CompletedProcess."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=COMMAND_TIMEOUT, **kwargs)


def cache_value(name, default):
    """A value from the build's CMakeCache.txt, or `default` when it is not there or
    empty (GNUInstallDirs caches some folders empty, meaning their default)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                match = re.match(rf"{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
                if match:
                    return match.group(1) or default
    except OSError:
        pass
    return default


PACKAGE = cache_value("PELLAMY_PACKAGE_NAME", "pellamy-agent-tools")
BINDIR = cache_value("CMAKE_INSTALL_BINDIR", "bin")
MANDIR = cache_value("CMAKE_INSTALL_MANDIR", "share/man")
DOCDIR = cache_value("CMAKE_INSTALL_DATAROOTDIR", "share") + "/doc/" + PACKAGE
UNITDIR = cache_value("PELLAMY_SYSTEMD_UNIT_DIR", "lib/systemd/system")

# Every file an install gives, under the prefix, with its source file when it is
# installed as it is (None: built or generated) and whether it is executable.
INSTALLED = [
    (f"{BINDIR}/agentcheck", None, True),
    (f"{BINDIR}/harkel", None, True),
    (f"{MANDIR}/man1/agentcheck.1", "man/agentcheck.1", False),
    (f"{MANDIR}/man1/harkel.1", "man/harkel.1", False),
    (f"{DOCDIR}/README.md", "README.md", False),
    (f"{DOCDIR}/registry.reg", "examples/registry.reg", False),
    (f"{DOCDIR}/trap-record.schema.json", "harkel/trap-record.schema.json", False),
    (f"{DOCDIR}/docs/snmp-stack.md", "docs/snmp-stack.md", False),
    (f"{DOCDIR}/copyright", "packaging/copyright", False),
    (f"{DOCDIR}/changelog", "packaging/changelog", False),
    (f"{UNITDIR}/harkel.service", None, False),
    (f"{UNITDIR}/harkel.socket", "packaging/harkel.socket", False),
]

HANDLER = os.environ.get("PELLAMY_AGENT_HANDLER", "")

PRODUCT_TRAP_LINE = "harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP"
LISTEN_FAILED = "error on SnmpMgrTrapListen 42"
PROMPT = ">>>>>>>>>|enter g to continue     "
# A whole run of agentcheck: two walks and three fixed sleeps of about nine seconds.
AGENTCHECK_TIMEOUT = 60.0


def install(prefix, destdir=None):
    """`cmake --install` of the build with `prefix`, into `destdir` when given.
    Returns the root under which the prefix's files are."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    result = run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env)
    if result.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")
    return (destdir or "") + prefix


def files_under(root):
    """Every file and link under `root`, as paths relative to it."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def unit_settings(path):
    """The [section] Key=value settings of a unit file, as (section, key, value) in
    order; repeated keys stay separate, comments and blank lines are left out."""
    settings = []
    section = None
    with open(path, encoding="utf-8") as unit:
        for raw in unit:
            line = raw.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            key, _, value = line.partition("=")
            settings.append((section, key.strip(), value.strip()))
    return settings


def setting(settings, section, key):
    """Every value of `key` in `section`, in order."""
    return [v for s, k, v in settings if s == section and k == key]


def start_harkel(test, harkel, registry, wrap=(), port=None):
    """Starts `harkel` (under the command `wrap`, if any) with `registry` on trap port
    `port`, by default one the system picks (its one bound UDP socket tells which), and
    returns (process, port, its first three lines)."""
    env = support.program_env(registry, trap_port=0 if port is None else port)
    proc = support.Process([*wrap, harkel], env=env)
    test.addCleanup(proc.stop)
    startup = proc.expect_lines(3)
    if port is None and startup[2] != LISTEN_FAILED:
        port = support.listening_port(proc.pid)
    return proc, port, startup


def check_harkel(test, harkel, registry, wrap=()):
    """Runs `harkel` on a free trap port, sends it a product trap with two variables
    and a foreign trap with net-snmp's snmptrap, and checks every line it prints."""
    proc, port, startup = start_harkel(test, harkel, registry, wrap)
    test.assertEqual(startup, [
        "  SNMP - Community name is ********",
        "  SNMP - Agent  name is localhost",
        "harkel: listening for traps...",
    ])
    support.send_trap(port, enterprise=".1.3.6.1.4.1.121.3", agent="10.0.0.5", generic=6,
                      specific=1, varbinds=[(".1.3.6.1.4.1.121.3.1.0", "i", "7"),
                                            (".1.3.6.1.4.1.121.3.2.0", "s", "disk full")])
    support.send_trap(port, enterprise=".1.3.6.1.4.1.311.1", agent="10.1.2.3", generic=0,
                      specific=0, varbinds=[(".1.3.6.1.4.1.311.1.1.0", "i", "1")])
    test.assertEqual(proc.expect_lines(4), [
        PRODUCT_TRAP_LINE,
        ".1.0 = INTEGER - 7",
        ".2.0 = OCTET STRING - disk full",
        "harkel: trap generic=0 specific=0 from (10.1.2.3)  (foreign enterprise)",
    ])
    test.assertTrue(proc.running(), "harkel ended after reporting traps")
    # Stopped as a service manager stops it: it ends at once, by the signal or by
    # exiting cleanly.
    proc.signal(signal.SIGTERM)
    test.assertIn(proc.wait(), (-signal.SIGTERM, 0))
    test.assertEqual(proc.stderr(), "")


def run_agentcheck_once(test, agentcheck, tmp, trap_port):
    """One run of `agentcheck` against the product agent simulator, answering both
    prompts, with its traps on `trap_port`. Returns (exit status, output); PortTaken
    when the console found its trap port taken."""
    run = f"{trap_port}-{len(os.listdir(tmp.name))}"
    registry = support.write_registry(tmp.path(f"registry-{run}.reg"), "public")
    sim = simulator.start_simulator(tmp.path(f"sim-{run}"), trap_port, community="public",
                                    handler=HANDLER)
    test.addCleanup(sim.stop)
    env = support.program_env(registry, trap_port=trap_port, snmp_port=sim.agent_port)
    with support.Process([agentcheck], env=env, stdin=True) as proc:
        output = proc.expect_text(PROMPT, timeout=AGENTCHECK_TIMEOUT) + PROMPT
        proc.write("g\n")
        output += proc.expect_text(PROMPT, timeout=AGENTCHECK_TIMEOUT) + PROMPT
        proc.write("g\n")
        proc.close_stdin()
        output += proc.rest(timeout=AGENTCHECK_TIMEOUT)
        status = proc.wait()
        test.assertEqual(proc.stderr(), "")
    sim.stop()
    if "TrapWatch|error on SnmpMgrTrapListen 42" in output:
        raise support.PortTaken(output)
    return status, output


def check_agentcheck(test, agentcheck):
    """Runs `agentcheck` against the product agent simulator: it connects, walks the
    product subtree, gets the red-alert trap it asks for, sees the changed variables in
    the second walk and ends with status 1."""
    if not HANDLER or not os.path.exists(HANDLER):
        test.fail(f"PELLAMY_AGENT_HANDLER does not name the built handler: {HANDLER!r}")
    tmp = support.TempDir()
    test.addCleanup(tmp.cleanup)
    # The simulator's trap goes to a port named at its start, so the console's port is
    # picked free, and picked again should the console find it taken.
    result = support.on_free_port(lambda port: run_agentcheck_once(test, agentcheck, tmp, port))
    status, output = result
    lines = output.splitlines()
    test.assertEqual(status, 1, output)
    # The main thread's lines in their order; the watcher's may come anywhere between.
    in_order = [
        "Setup    |Community name is ********",
        "Setup    |Agent  name is localhost",
        "Init     |Connected to the agent OK",
        "main     |requesting MIB at current state",
        "Walk     |beginning walk through database",
        "Walk     |.1.0=INTEGER - 42",
        "Walk     |End of MIB subtree reached.",
        PROMPT,
        "Set SNMP |set values and requested RED ALERT trap......",
        "main     |reexamining MIB after SET",
        "Walk     |beginning walk through database",
        "Walk     |.7.0=INTEGER - 1111",
        "Walk     |.10.0=INTEGER - 2",
        "Walk     |End of MIB subtree reached.",
        PROMPT,
    ]
    at = 0
    for wanted in in_order:
        test.assertIn(wanted, lines[at:], output)
        at = lines.index(wanted, at) + 1
    for wanted in ("TrapWatch|listening for traps...",
                   "TrapWatch|trap generic=6 specific=2 from (127.0.0.1)  <<< PELLAMY TRAP",
                   "TrapWatch|Quit event received - stopping trap thread"):
        test.assertIn(wanted, lines, output)


def free_privileged_udp_port():
    """A UDP port below 1024 that was free on every IPv4 and IPv6 address a moment ago
    (harkel binds both), tried in a random order; None when none of those tried is."""
    candidates = random.sample(range(600, 1024), 60)
    for port in candidates:
        socks = []
        try:
            for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                sock = socket.socket(family, socket.SOCK_DGRAM)
                socks.append(sock)
                if family == socket.AF_INET6:
                    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                sock.bind((address, port))
            return port
        except OSError:
            continue
        finally:
            for sock in socks:
                sock.close()
    return None


def unprivileged_port_start():
    """The lowest port anyone may bind (1024 unless the machine lowers it)."""
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 1024


def verify_units(test, folder):
    """systemd-analyze verify of the two units in `folder`, together (the service needs
    its socket): clean, not a word of output."""
    analyze = shutil.which("systemd-analyze")
    support.require(test, analyze, "systemd-analyze (systemd) is not installed")
    units = [os.path.join(folder, name) for name in ("harkel.service", "harkel.socket")]
    result = run([analyze, "verify", "--man=no", *units])
    # Unknown keys and bad values are only warnings: any output is a fault.
    test.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))


def require_build(test):
    if not BUILD or not os.path.isfile(os.path.join(BUILD, "cmake_install.cmake")):
        test.fail(f"PELLAMY_BUILD_DIR does not name a configured build: {BUILD!r}")


class InstallTree(unittest.TestCase):
    """One staged install under /usr, as a package build would make it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        # Open to everyone, so that an unprivileged user can run what is installed here
        # and read the registry file, as the service's dynamic user would.
        os.chmod(cls.tmp.name, 0o755)
        cls.root = install("/usr", destdir=cls.tmp.path("stage"))
        cls.registry = support.write_registry(cls.tmp.path("registry.reg"), "public")
        os.chmod(cls.registry, 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        require_build(self)

    def program(self, name):
        return os.path.join(self.root, BINDIR, name)

    def test_installs_exactly_the_expected_files(self):
        self.assertEqual(files_under(self.root), {path for path, _, _ in INSTALLED})

    def test_each_file_has_its_content_and_mode(self):
        for path, source, executable in INSTALLED:
            with self.subTest(path):
                full = os.path.join(self.root, path)
                mode = os.stat(full).st_mode
                self.assertEqual(bool(mode & 0o111), executable, oct(mode))
                self.assertTrue(mode & 0o004, f"{path} is not readable by everyone")
                if source:
                    with open(os.path.join(SOURCE, source), "rb") as want, \
                            open(full, "rb") as got:
                        self.assertEqual(got.read(), want.read())

    def test_installed_harkel_reports_traps_from_snmptrap(self):
        check_harkel(self, self.program("harkel"), self.registry)

    def test_installed_agentcheck_walks_the_simulator_and_ends_with_status_1(self):
        check_agentcheck(self, self.program("agentcheck"))

    # harkel as the service runs it: an unprivileged user, no new privileges, and the
    # one capability the unit grants, on a privileged port. Without the capability the
    # port cannot be bound and harkel says so with code 42 and ends.
    SERVICE_LIKE = [
        ("with CAP_NET_BIND_SERVICE", "+net_bind_service", True),
        ("without capabilities", "-all", False),
    ]

    def test_unprivileged_harkel_binds_a_privileged_port_only_with_the_capability(self):
        support.require(self, os.geteuid() == 0 and shutil.which("setpriv"),
                        "needs root and setpriv (util-linux) to drop to another user")
        for label, caps, listens in self.SERVICE_LIKE:
            with self.subTest(label):
                port = free_privileged_udp_port()
                support.require(self, port is not None, "no free UDP port below 1024")
                support.require(self, port < unprivileged_port_start(),
                                f"port {port} is not privileged on this machine")
                wrap = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--no-new-privs", f"--inh-caps={caps}", f"--bounding-set={caps}"]
                if listens:
                    wrap.append(f"--ambient-caps={caps}")
                proc, _, startup = start_harkel(self, self.program("harkel"), self.registry,
                                                wrap, port=port)
                self.assertEqual(startup[:2], ["  SNMP - Community name is ********",
                                               "  SNMP - Agent  name is localhost"])
                if listens:
                    self.assertEqual(startup[2], "harkel: listening for traps...")
                    support.send_trap(port)
                    self.assertEqual(proc.expect_line(), PRODUCT_TRAP_LINE)
                else:
                    self.assertEqual(startup[2], LISTEN_FAILED)
                    self.assertNotEqual(proc.wait(), 0)
                proc.stop()

    def test_installed_man_pages_name_their_program_for_whatis(self):
        lexgrog = shutil.which("lexgrog")
        support.require(self, lexgrog, "lexgrog (man-db) is not installed")
        for program in ("agentcheck", "harkel"):
            with self.subTest(program):
                page = os.path.join(self.root, MANDIR, "man1", program + ".1")
                result = run([lexgrog, page])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f'"{program} - ', result.stdout)


class UnitFile(unittest.TestCase):
    """harkel.service as installed for a prefix."""

    def setUp(self):
        require_build(self)
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)

    def test_exec_start_follows_the_install_prefix(self):
        cases = (("/usr", True), ("/opt/pellamy", True), (None, False))
        for number, (prefix, destdir) in enumerate(cases):
            with self.subTest(prefix=prefix, destdir=destdir):
                stage = self.tmp.path(f"stage-{number}")
                if prefix is None:
                    prefix = stage  # installed for real into the folder itself
                root = install(prefix, destdir=stage if destdir else None)
                settings = unit_settings(os.path.join(root, UNITDIR, "harkel.service"))
                self.assertEqual(setting(settings, "Service", "ExecStart"),
                                 [f"{prefix}/{BINDIR}/harkel"])

    def test_systemd_analyze_verify_is_clean(self):
        # Installed into the folder itself, so that ExecStart= names a program that
        # exists: verify checks that too.
        root = install(self.tmp.path("root"))
        verify_units(self, os.path.join(root, UNITDIR))

    # The service's promises: readiness told, its trap port from the socket unit, an
    # unprivileged user with no capability, the registry file, restarts, output to the
    # journal, and a read-only system.
    REQUIRED = [
        ("Unit", "Requires", ["harkel.socket"]),
        ("Service", "Type", ["notify"]),
        ("Service", "DynamicUser", ["yes"]),
        ("Service", "AmbientCapabilities", []),
        ("Service", "CapabilityBoundingSet", [""]),
        ("Service", "NoNewPrivileges", ["yes"]),
        ("Service", "LoadCredential", ["registry.reg:/etc/pellamy/registry.reg"]),
        ("Service", "Environment", ["PELLAMY_REGISTRY=%d/registry.reg"]),
        ("Service", "Restart", ["on-failure"]),
        ("Service", "StandardOutput", ["journal"]),
        ("Service", "ProtectSystem", ["strict"]),
        ("Service", "ProtectHome", ["yes"]),
        ("Service", "PrivateTmp", ["yes"]),
        ("Service", "RestrictAddressFamilies", ["AF_INET AF_INET6 AF_UNIX AF_NETLINK"]),
        ("Service", "User", []),
        ("Install", "WantedBy", ["multi-user.target"]),
    ]

    def test_runs_unprivileged_with_no_capability(self):
        settings = unit_settings(os.path.join(SOURCE, "packaging", "harkel.service"))
        for section, key, values in self.REQUIRED:
            with self.subTest(f"{section}.{key}"):
                self.assertEqual(setting(settings, section, key), values)
        self.assertIn("harkel.socket", setting(settings, "Unit", "After")[0].split())

    # The socket's: port 162 of both families, and the receive buffer harkel asks for
    # itself (kTrapReceiveBuffer), enabled with the sockets.
    SOCKET = [
        ("Socket", "ListenDatagram", ["162"]),
        ("Socket", "BindIPv6Only", ["both"]),
        ("Install", "WantedBy", ["sockets.target"]),
    ]

    def test_socket_holds_port_162_with_harkels_receive_buffer(self):
        settings = unit_settings(os.path.join(SOURCE, "packaging", "harkel.socket"))
        for section, key, values in self.SOCKET:
            with self.subTest(f"{section}.{key}"):
                self.assertEqual(setting(settings, section, key), values)
        with open(os.path.join(SOURCE, "platform", "snmp", "stack.h"), encoding="utf-8") as f:
            asked = re.search(r"kTrapReceiveBuffer = (\d+) << 20;", f.read())
        self.assertIsNotNone(asked, "kTrapReceiveBuffer is not found in stack.h")
        self.assertEqual(setting(settings, "Socket", "ReceiveBuffer"), [f"{asked.group(1)}M"])


class ManPages(unittest.TestCase):
    PAGES = ("agentcheck", "harkel")

    # What each page must tell, as section headings and the settings it must name.
    SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "ENVIRONMENT", "REGISTRY",
                "EXIT STATUS", "ERRORS", "RUNNING UNPRIVILEGED", "FILES", "SEE ALSO")
    NAMED = ("PELLAMY_REGISTRY", "PELLAMY_COMPUTERNAME", "PELLAMY_SNMP_PORT",
             "PELLAMY_TRAP_PORT", "ValidCommunities", "cap_net_bind_service",
             "/etc/pellamy/registry.reg")

    def page(self, program):
        return os.path.join(SOURCE, "man", program + ".1")

    def test_lint_clean(self):
        linters = []
        if shutil.which("groff"):
            linters.append(("groff", ["groff", "-man", "-ww", "-z"]))
            # Rendered for a terminal: no line that cannot be broken or adjusted.
            for width in (65, 80, 120):
                linters.append((f"groff {width} columns",
                                ["groff", "-man", "-Tutf8", "-ww", f"-rLL={width}n"]))
        if shutil.which("mandoc"):
            linters.append(("mandoc", ["mandoc", "-T", "lint", "-W", "all"]))
        support.require(self, linters, "neither groff nor mandoc is installed")
        for program in self.PAGES:
            for name, argv in linters:
                with self.subTest(page=program, linter=name):
                    result = run(argv + [self.page(program)])
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    if name == "mandoc":
                        self.assertEqual(result.stdout, "")

    def test_pages_cover_settings_exit_status_and_errors(self):
        support.require(self, shutil.which("groff"), "groff is not installed")
        for program in self.PAGES:
            text = run(["groff", "-man", "-Tascii", "-P", "-cbou", self.page(program)]).stdout
            headings = set(re.findall(r"^([A-Z][A-Z ]+)$", text, re.MULTILINE))
            for section in self.SECTIONS:
                with self.subTest(page=program, section=section):
                    self.assertIn(section, headings)
            flat = re.sub(r"\s+", " ", text.replace("\u2010", "-"))
            for name in self.NAMED:
                with self.subTest(page=program, named=name):
                    self.assertIn(name, flat)
            # The last-error codes, each a tag of its own in the ERRORS section.
            errors = text.split("\nERRORS\n", 1)[-1].split("\nRUNNING UNPRIVILEGED\n", 1)[0]
            for code in ("40", "42", "43", "44"):
                with self.subTest(page=program, code=code):
                    self.assertRegex(errors, rf"(?m)^ +{code} +\S")


class DebianPackage(unittest.TestCase):
    """The .deb that CPack makes of this build."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.deb = None
        cls.why = None
        for tool in ("dpkg-deb", "dpkg-shlibdeps"):
            if not shutil.which(tool):
                cls.why = f"{tool} is not installed (package dpkg-dev)"
                return
        out = cls.tmp.path("out")
        result = run([CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G",
                      "DEB", "-B", out])
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs!r}")
        cls.deb = os.path.join(out, debs[0])
        cls.extracted = cls.tmp.path("extracted")
        result = run(["dpkg-deb", "-x", cls.deb, cls.extracted])
        if result.returncode != 0:
            raise AssertionError(f"dpkg-deb -x failed: {result.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        support.require(self, not self.why, self.why)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    @staticmethod
    def packaged(path):
        """Where an installed file is in the package: under /usr, manual pages and the
        changelog compressed as Debian keeps them."""
        if re.search(r"/man[1-9]/[^/]+\.[1-9]$", path) or path == f"{DOCDIR}/changelog":
            path += ".gz"
        return f"usr/{path}"

    def test_lists_exactly_the_installed_files_under_usr(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = set()
        for line in listing:
            mode, path = line.split()[0], line.split()[-1]
            if not mode.startswith("d"):
                files.add(path)
        self.assertEqual(files, {"./" + self.packaged(path) for path, _, _ in INSTALLED})

    def test_packaged_files_hold_their_sources(self):
        for path, source, executable in INSTALLED:
            with self.subTest(path):
                full = os.path.join(self.extracted, self.packaged(path))
                self.assertEqual(os.access(full, os.X_OK), executable)
                if source:
                    opener = gzip.open if full.endswith(".gz") else open
                    with open(os.path.join(SOURCE, source), "rb") as want, \
                            opener(full, "rb") as got:
                        self.assertEqual(got.read(), want.read())

    def test_control_names_the_package_and_its_library_dependencies(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(self.field("Architecture"), arch)
        depends = {}
        for item in self.field("Depends").split(","):
            name, _, version = item.strip().partition(" ")
            depends[name] = version
        for library in ("libc6", "libstdc++6"):
            with self.subTest(library):
                self.assertIn(library, depends)
                self.assertRegex(depends[library], r"^\(>= [0-9]")

    def test_unit_names_the_packaged_program(self):
        settings = unit_settings(os.path.join(self.extracted, "usr", UNITDIR,
                                              "harkel.service"))
        self.assertEqual(setting(settings, "Service", "ExecStart"),
                         [f"/usr/{BINDIR}/harkel"])

    def test_systemd_analyze_verify_is_clean_on_the_packaged_units(self):
        # The units as packaged, beside each other, with ExecStart= pointed at the
        # packaged program (not installed here): verify checks that it runs.
        folder = self.tmp.path("units")
        os.makedirs(folder, exist_ok=True)
        harkel = os.path.join(self.extracted, "usr", BINDIR, "harkel")
        for name in ("harkel.service", "harkel.socket"):
            with open(os.path.join(self.extracted, "usr", UNITDIR, name), encoding="utf-8") as f:
                text = f.read()
            with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
                out.write(text.replace(f"ExecStart=/usr/{BINDIR}/harkel", f"ExecStart={harkel}"))
        verify_units(self, folder)

    def test_installing_enables_the_socket_and_purging_forgets_it(self):
        # The maintainer scripts as dpkg runs them, on a root of their own (DPKG_ROOT),
        # which keeps the machine's systemd out of it.
        support.require(self, shutil.which("deb-systemd-helper"),
                        "deb-systemd-helper (init-system-helpers) is not installed")
        root = self.tmp.path("root")
        shutil.copytree(os.path.join(self.extracted, "usr"), os.path.join(root, "usr"),
                        symlinks=True, dirs_exist_ok=True)
        control = self.tmp.path("control-scripts")
        self.assertEqual(0, run(["dpkg-deb", "-e", self.deb, control]).returncode)
        env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE=PACKAGE)
        link = os.path.join(root, "etc", "systemd", "system", "sockets.target.wants",
                            "harkel.socket")
        for script, argument, enabled in (("postinst", "configure", True),
                                          ("postrm", "purge", False)):
            with self.subTest(script):
                result = run(["sh", os.path.join(control, script), argument],
                             env=dict(env, DPKG_MAINTSCRIPT_NAME=script))
                self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                self.assertEqual(enabled, os.path.lexists(link))
        # The service itself is started by its socket, never enabled on its own.
        self.assertFalse(os.path.lexists(os.path.join(root, "etc", "systemd", "system",
                                                      "multi-user.target.wants",
                                                      "harkel.service")))

    def test_lintian_finds_no_error(self):
        lintian = shutil.which("lintian")
        if not lintian:
            self.skipTest("lintian is not installed")
        result = run([lintian, "--fail-on", "error", self.deb])
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((result.returncode, errors), (0, []), result.stdout + result.stderr)

    def test_changelog_names_this_package_and_version_first(self):
        changelog = self.tmp.path("changelog")
        packaged = os.path.join(self.extracted, "usr", DOCDIR, "changelog.gz")
        with gzip.open(packaged, "rb") as got, open(changelog, "wb") as out:
            out.write(got.read())
        for field, value in (("Source", self.field("Package")),
                             ("Version", self.field("Version"))):
            with self.subTest(field):
                result = run(["dpkg-parsechangelog", "-l", changelog, "-S", field])
                self.assertEqual((result.returncode, result.stdout.strip()), (0, value),
                                 result.stderr)

    def test_maintainer_is_the_build_setting(self):
        self.assertEqual(self.field("Maintainer"),
                         cache_value("PELLAMY_PACKAGE_MAINTAINER", None))

    def test_maintainer_scripts_are_valid_shell(self):
        control = self.tmp.path("control")
        result = run(["dpkg-deb", "-e", self.deb, control])
        self.assertEqual(result.returncode, 0, result.stderr)
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                path = os.path.join(control, script)
                self.assertTrue(os.access(path, os.X_OK), f"{script} is not executable")
                self.assertEqual(run(["sh", "-n", path]).returncode, 0)

    def test_packaged_programs_work(self):
        registry = support.write_registry(self.tmp.path("registry.reg"), "public")
        bindir = os.path.join(self.extracted, "usr", BINDIR)
        with self.subTest("harkel"):
            check_harkel(self, os.path.join(bindir, "harkel"), registry)
        with self.subTest("agentcheck"):
            check_agentcheck(self, os.path.join(bindir, "agentcheck"))


PARTS = {
    "install": (InstallTree, UnitFile, ManPages),
    "package": (DebianPackage,),
}


def load_tests(loader, tests, pattern):
    """Only the classes of the part named by PELLAMY_INSTALL_TESTS (all when unset)."""
    wanted = os.environ.get("PELLAMY_INSTALL_TESTS", "")
    if wanted and wanted not in PARTS:
        raise ValueError(f"PELLAMY_INSTALL_TESTS is {wanted!r}, not one of {sorted(PARTS)}")
    suite = unittest.TestSuite()
    for part, classes in PARTS.items():
        if wanted in ("", part):
            for cls in classes:
                suite.addTests(loader.loadTestsFromTestCase(cls))
    return suite


if __name__ == "__main__":
    support.main()
