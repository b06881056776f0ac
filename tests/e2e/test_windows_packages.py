"""The Windows edition's files end to end: the programs themselves (their DLLs, their
version resources), the zip and the MSI that scripts/package and scripts/package-windows
make of the build, and the MSI installed, upgraded and removed under Wine.

Environment: that of test_windows.py and test_windows_service.py; PELLAMY_OBJDUMP, the
MinGW objdump; PELLAMY_DEBIAN_PYTHON, a Python with pefile (default /usr/bin/python3).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import unittest
import zipfile

import support
import test_harkel as hk  # the expected lines of the monitor
import wine
from test_windows import NO_KEY, STATUS_CONTROL_C_EXIT, program
from test_windows_service import (ENVIRONMENT_KEY, EVENT_SOURCE_KEY, SERVICE_KEY,
                                  SERVICE_PROGRAM_DATA, SERVICE_WAIT, SOURCE, drive_path,
                                  program_data, registry_values, windows, windows_package)

# -- the programs themselves ---------------------------------------------------------------

# Windows' own DLLs, on every Windows since Vista: the C runtime, the kernel, the
# registry's and Winsock's.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "ws2_32.dll", "msvcrt.dll"}
SNMP_DLLS = {"mgmtapi.dll", "snmpapi.dll", "wsnmp32.dll"}


class ProgramFiles(unittest.TestCase):
    def test_console_programs_for_x86_64_with_only_system_dlls(self):
        objdump = os.environ.get("PELLAMY_OBJDUMP") or "x86_64-w64-mingw32-objdump"
        for variable in ("AGENTCHECK_EXE", "HARKEL_EXE"):
            with self.subTest(variable):
                headers = subprocess.run([objdump, "-p", program(variable)], capture_output=True,
                                         text=True, timeout=60, check=True).stdout
                self.assertIn("file format pei-x86-64", headers)
                self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
                dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertLessEqual(dlls, SYSTEM_DLLS)
                self.assertFalse(dlls & SNMP_DLLS)


# Debian's Python, which has Debian's pefile (python3-pefile); `python3` may be another.
DEBIAN_PYTHON = os.environ.get("PELLAMY_DEBIAN_PYTHON", "/usr/bin/python3")

VERSION_READER = r"""
import json, sys
import pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(
    directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
strings = {}
for info in getattr(pe, "FileInfo", [[]])[0]:
    for table in getattr(info, "StringTable", []):
        strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
fixed = pe.VS_FIXEDFILEINFO[0]
print(json.dumps({"strings": strings,
                  "file": [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                           fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF],
                  "product": [fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF,
                              fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF]}))
"""


def version_resource(test, path):
    """The VERSIONINFO of the .exe at `path`, read back with pefile: {"strings": {...},
    "file": [4 numbers], "product": [4 numbers]}."""
    support.require(test, os.path.exists(DEBIAN_PYTHON), f"{DEBIAN_PYTHON} is missing")
    result = subprocess.run([DEBIAN_PYTHON, "-c", VERSION_READER, path], capture_output=True,
                            text=True, timeout=60, check=False)
    support.require(test, "No module named 'pefile'" not in result.stderr,
                    "pefile is missing (package python3-pefile)")
    test.assertEqual(0, result.returncode, result.stderr)
    return json.loads(result.stdout)


def check_version_resource(test, path, program):
    version = windows_package.project_version()
    numbers = [int(n) for n in version.split(".")] + [0]
    resource = version_resource(test, path)
    with open(os.path.join(SOURCE, "packaging", "copyright"), encoding="utf-8") as f:
        copyright_line = re.search(r"^Copyright: (.*)$", f.read(), re.MULTILINE)[1]
    test.assertEqual({
        "CompanyName": windows_package.MANUFACTURER,
        "FileDescription": resource["strings"].get("FileDescription"),
        "FileVersion": version,
        "InternalName": program,
        "LegalCopyright": "Copyright " + copyright_line,
        "OriginalFilename": program + ".exe",
        "ProductName": windows_package.PRODUCT,
        "ProductVersion": version,
    }, resource["strings"])
    test.assertIn(program, resource["strings"]["FileDescription"])
    test.assertEqual(numbers, resource["file"])
    test.assertEqual(numbers, resource["product"])


class VersionResources(unittest.TestCase):
    def test_both_programs_carry_the_projects_version(self):
        for variable, name in (("AGENTCHECK_EXE", "agentcheck"), ("HARKEL_EXE", "harkel")):
            with self.subTest(name):
                check_version_resource(self, program(variable), name)


def package(tmp, script):
    """scripts/`script` (package, for the Windows formats only, or package-windows) from
    this build's programs into tmp/out, with standard output and standard error
    redirected to one file, as a packager redirects them: (exit status, the bytes of
    that file, the zip's path, the MSI's path: its last two lines)."""
    build = os.path.dirname(os.path.dirname(program("HARKEL_EXE")))
    log = tmp.path(script + ".log")
    env = dict(os.environ, PELLAMY_PACKAGE_BUILD=build, PELLAMY_PACKAGE_FORMATS="windows")
    with open(log, "wb") as out:
        result = subprocess.run([os.path.join(SOURCE, "scripts", script), tmp.path("out")],
                                env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, timeout=300, check=False)
    with open(log, "rb") as f:
        printed = f.read()
    paths = (["", ""] + printed.decode(errors="replace").splitlines())[-2:]
    return result.returncode, printed, paths[0], paths[1]


# What both packages hold, in the zip's folder and in the installed folder.
PACKAGE_FILES = {"agentcheck.exe", "harkel.exe", "README-Windows.txt", "registry.reg",
                 "agentcheck.html", "harkel.html", "agentcheck.txt", "harkel.txt",
                 "trap-record.schema.json", "LICENSE.txt", "copyright.txt", "changelog.txt"}
HTML_FILES = {"agentcheck.html", "harkel.html"}


def zip_contents(path):
    """{file name: bytes} of the zip's one folder; the folder's name."""
    with zipfile.ZipFile(path) as archive:
        folders = {name.split("/", 1)[0] for name in archive.namelist()}
        files = {name.split("/", 1)[1]: archive.read(name) for name in archive.namelist()}
    return files, folders


class Packaged:
    """A mixin of unittest.TestCase whose class packages this build once, with the
    script SCRIPT (see package()), in a folder of its own."""

    SCRIPT = "package-windows"

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.status, cls.log, cls.zip, cls.msi = package(cls.tmp, cls.SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(0, self.status, self.log)


class WindowsPackages(Packaged, unittest.TestCase):
    """What scripts/package makes of this build for Windows: the zip and the MSI."""

    SCRIPT = "package"

    def test_the_log_keeps_everything_printed(self):
        # Standard output and error in one file: the packaging's own lines, then the
        # two paths, nothing cut away and no hole of NUL bytes where it was.
        self.assertNotIn(b"\0", self.log)
        lines = self.log.decode().splitlines()
        self.assertEqual(["=== package windows", "=== package zip", "=== package msi",
                          self.zip, self.msi, self.zip, self.msi], lines)

    def test_zip_holds_programs_and_windows_documents(self):
        folder = os.path.basename(self.zip)[:-len(".zip")]
        self.assertRegex(folder, r"^pellamy-agent-tools-[0-9.]+-windows-x86_64$")
        self.assertEqual(folder + ".msi", os.path.basename(self.msi))
        files, folders = zip_contents(self.zip)
        self.assertEqual({folder}, folders)
        self.assertEqual(PACKAGE_FILES, set(files))
        for exe in ("agentcheck.exe", "harkel.exe"):
            data = files[exe]
            # MZ, and at the offset it gives the PE signature and the machine AMD64.
            self.assertEqual(b"MZ", data[:2])
            pe = int.from_bytes(data[0x3C:0x40], "little")
            self.assertEqual(b"PE\0\0\x64\x86", data[pe:pe + 6], exe)
            path = self.tmp.path(exe)
            with open(path, "wb") as f:
                f.write(data)
            check_version_resource(self, path, exe[:-len(".exe")])
        # The documents as windows_package.py makes them, in CR LF.
        for name, text in windows_package.documents().items():
            with self.subTest(name):
                self.assertEqual(windows_package.crlf(text).encode(), files[name])
                if name not in HTML_FILES:
                    self.assertNotRegex(files[name], rb"(?<!\r)\n")
        with open(os.path.join(SOURCE, "packaging", "windows", "registry.reg"), "rb") as f:
            self.assertEqual(f.read().replace(b"\n", b"\r\n"), files["registry.reg"])
        # The records' schema, the one the .deb installs: the same JSON.
        with open(os.path.join(SOURCE, "harkel", "trap-record.schema.json"), "rb") as f:
            self.assertEqual(json.load(f), json.loads(files["trap-record.schema.json"]))
        guide = files["README-Windows.txt"]
        for command in (b"sc control harkel 128", b"sc query snmptrap", b"net stop snmptrap",
                        b"netstat -ano -p udp", b"Get-NetUDPEndpoint -LocalPort 162",
                        b"netsh advfirewall firewall add rule", b"New-NetFirewallRule",
                        b".\\harkel.exe", b"$env:PELLAMY_TRAP_PORT", b"set PELLAMY_TRAP_PORT",
                        b"traps.log", b"dword:00000008", b"trap-record.schema.json"):
            self.assertTrue(command in guide, command)
        for page in ("agentcheck", "harkel"):
            self.assertIn(b"<html", files[page + ".html"])
            self.assertIn(b"\r\nWINDOWS\r\n", files[page + ".txt"])
            self.assertNotIn(b"\x08", files[page + ".txt"])

    def test_msi_holds_the_files_of_the_zip(self):
        support.require(self, shutil.which("msiextract"), "msiextract (msitools) is missing")
        files, _ = zip_contents(self.zip)
        extracted = self.tmp.path("extracted")
        subprocess.run(["msiextract", "-C", extracted, self.msi], capture_output=True,
                       timeout=120, check=True)
        folder = os.path.join(extracted, windows_package.PRODUCT)
        self.assertEqual(PACKAGE_FILES, set(os.listdir(folder)))
        for name, data in files.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(data, f.read(), name)


# -- the MSI under Wine --------------------------------------------------------------------

INSTALLED = "C:\\Program Files\\" + windows_package.PRODUCT
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


class WindowsInstaller(Packaged, unittest.TestCase):
    """The MSI installed, run, upgraded and removed by Windows Installer (Wine's msiexec),
    each test in a prefix of its own."""

    def prefix(self, name):
        prefix = wine.WinePrefix(self.tmp.path(name))
        self.addCleanup(prefix.cleanup)
        return prefix

    def windows(self, prefix, *argv):
        """Runs a Windows program of `prefix` to its end: (status, standard output as LF
        text)."""
        return windows(prefix, *argv)[:2]

    def msiexec(self, prefix, action, msi):
        status, output = self.windows(prefix, "msiexec", action, wine.windows_path(msi), "/qn")
        self.assertEqual(0, status, f"msiexec {action}: {output}")

    def installed_files(self, prefix):
        folder = os.path.join(prefix.path, "drive_c", "Program Files", windows_package.PRODUCT)
        return set(os.listdir(folder)) if os.path.isdir(folder) else None

    def system_path(self, prefix):
        values = {name.lower(): data for name, (_, data) in
                  registry_values(prefix, ENVIRONMENT_KEY).items()}
        return values["path"].split(";")

    def products(self, prefix):
        """The versions of the installed products named PRODUCT."""
        status, output = self.windows(prefix, "reg", "query", UNINSTALL_KEY, "/s")
        self.assertEqual(0, status, output)
        versions, name = [], None
        for line in output.splitlines():
            if line.startswith("HKEY_"):
                name = None
            match = re.match(r"^    (DisplayName|DisplayVersion)    REG_SZ    (.*)$", line)
            if match and match[1] == "DisplayName":
                name = match[2]
            elif match and name == windows_package.PRODUCT:
                versions.append(match[2])
        return versions

    def check_service(self, prefix):
        status, output = self.windows(prefix, "sc", "query", "harkel")
        self.assertEqual(0, status, output)
        self.assertRegex(output, r"STATE\s+:\s+1\s+STOPPED")  # registered, not started
        values = registry_values(prefix, SERVICE_KEY)
        self.assertEqual(("REG_DWORD", "0x2"), values["Start"])  # automatic
        self.assertEqual(("REG_DWORD", "0x10"), values["Type"])  # a process of its own
        self.assertEqual(windows_package.SERVICE["DisplayName"], values["DisplayName"][1])
        self.assertEqual(windows_package.SERVICE["Description"], values["Description"][1])
        # Started as the service, with --service (Wine's msiexec leaves the path unquoted).
        self.assertIn(values["ImagePath"][1], (f'"{INSTALLED}\\harkel.exe" --service',
                                               f"{INSTALLED}\\harkel.exe --service"))
        self.assertEqual({"EventMessageFile": ("REG_EXPAND_SZ", INSTALLED + "\\harkel.exe"),
                          "TypesSupported": ("REG_DWORD", "0x7")},
                         registry_values(prefix, EVENT_SOURCE_KEY))

    def check_removed(self, prefix, path_before):
        self.assertIsNone(self.installed_files(prefix))
        status, output = self.windows(prefix, "sc", "query", "harkel")
        self.assertNotEqual(0, status, output)
        self.assertIsNone(registry_values(prefix, SERVICE_KEY))
        self.assertIsNone(registry_values(prefix, EVENT_SOURCE_KEY))
        self.assertEqual([], self.products(prefix))
        # The PATH as it was; Wine leaves an empty entry where the folder stood.
        self.assertEqual([entry for entry in path_before if entry],
                         [entry for entry in self.system_path(prefix) if entry])

    def test_install_run_and_uninstall(self):
        prefix = self.prefix("install-wine")
        path_before = self.system_path(prefix)
        self.msiexec(prefix, "/i", self.msi)
        self.assertEqual(PACKAGE_FILES, self.installed_files(prefix))
        self.check_service(prefix)
        self.assertEqual([windows_package.project_version()], self.products(prefix))
        # The folder once, at the end of the system's PATH; the rest as it was.
        path = self.system_path(prefix)
        self.assertEqual(path_before, path[:len(path_before)])
        self.assertEqual([INSTALLED], [entry.rstrip("\\") for entry in path[len(path_before):]
                                       if entry])

        # Both programs from the folder they were installed to, and by their names alone,
        # found on the PATH by the Command Prompt.
        for name in ("agentcheck", "harkel"):
            version = f"{name} {windows_package.project_version()}\n"
            self.assertEqual((0, version),
                             self.windows(prefix, f"{INSTALLED}\\{name}.exe", "--version"))
            self.assertEqual((0, version), self.windows(prefix, "cmd", "/c", name, "--version"))
        # With no community in the registry harkel.exe starts and ends at once.
        prefix.import_registry(None)
        status, output = self.windows(prefix, "cmd", "/c", "harkel.exe")
        self.assertEqual((1, NO_KEY), (status, output))
        # From the folder it was installed to, with the shipped registry.reg's community
        # line put to use: it listens, until Ctrl-C ends it.
        with open(os.path.join(SOURCE, "packaging", "windows", "registry.reg"),
                  encoding="utf-8") as f:
            example = f.read()
        self.assertIn(';"public"=dword:00000008\n', example)
        registry = self.tmp.path("installed.reg")
        with open(registry, "w", encoding="utf-8") as f:
            f.write(example.replace(';"public"=dword:00000008', '"public"=dword:00000008'))
        prefix.import_registry(registry)
        with prefix.process(INSTALLED + "\\harkel.exe", env=prefix.env(trap_port=0)) as proc:
            self.assertEqual([hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING],
                             proc.expect_lines(3))
            proc.signal(signal.SIGINT)
            self.assertEqual(STATUS_CONTROL_C_EXIT & 0xFF, proc.wait())

        # The MSI's service, started at the next boot as a service of automatic start,
        # writes to its own file under ProgramData. Its settings are the machine's (Wine
        # hands a service the system's environment): a trap port the system picks.
        for name, value in (("PELLAMY_TRAP_PORT", "0"), ("PELLAMY_COMPUTERNAME", "localhost")):
            self.assertEqual(0, self.windows(prefix, "reg", "add", ENVIRONMENT_KEY, "/v", name,
                                             "/d", value, "/f")[0])
        prefix.restart()
        # %ProgramData% as the service has it, which under Wine is not the consoles'.
        logs = [os.path.join(drive_path(prefix, folder), "Pellamy", "harkel", "traps.log")
                for folder in {program_data(prefix), SERVICE_PROGRAM_DATA}]
        startup = [hk.COMMUNITY_LINE, hk.AGENT_LINE, hk.LISTENING]

        def read_log():
            return [wine.unix_lines(support.read_file(log)).decode().splitlines() for log in logs
                    if os.path.exists(log)]
        support.wait_for(lambda: read_log() == [startup], SERVICE_WAIT)
        self.assertEqual([startup], read_log())

        # Uninstalled, the service is stopped and removed; its log file stays.
        self.msiexec(prefix, "/x", self.msi)
        self.check_removed(prefix, path_before)
        self.assertEqual([startup], read_log())

    def test_newer_msi_replaces_older(self):
        # A newer version of the same files: the MSI of the next major version.
        version = windows_package.project_version()
        newer_version = f"{int(version.split('.')[0]) + 1}.0.0"
        files, folders = zip_contents(self.zip)
        folder = self.tmp.path("newer")
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        newer = self.tmp.path("newer.msi")
        windows_package.write_msi(folder, newer, newer_version)

        prefix = self.prefix("upgrade-wine")
        path_before = self.system_path(prefix)
        self.msiexec(prefix, "/i", self.msi)
        self.msiexec(prefix, "/i", newer)
        self.assertEqual([newer_version], self.products(prefix))
        self.assertEqual(PACKAGE_FILES, self.installed_files(prefix))
        self.check_service(prefix)
        path = self.system_path(prefix)
        self.assertEqual(1, sum(entry.rstrip("\\") == INSTALLED for entry in path), path)
        self.msiexec(prefix, "/x", newer)
        self.check_removed(prefix, path_before)


if __name__ == "__main__":
    support.main(os.environ.get("WINDOWS_E2E_ONLY"))
