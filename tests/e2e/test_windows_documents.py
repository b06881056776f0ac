"""The Windows edition's documents, as packaging/windows/windows_package.py makes them
for the zip and the MSI: README.md's list of the Windows guide's sections, the manual pages'
Windows variants (clean for groff and mandoc, with the sections a Windows user needs),
and none of the documents speaking of what only Linux has.

Environment: PELLAMY_SOURCE_DIR, the source tree. Needs groff and mandoc.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

import support

SOURCE = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "packaging", "windows"))

import windows_package  # noqa: E402

# What a Windows administrator's documents never speak of.
LINUX_ONLY = ["PELLAMY_REGISTRY", "setcap", "systemd", "systemctl", "/etc/", "getent",
              "SIGUSR1", "SIGTERM", "journal", "errno", "root"]


def run(argv, text_input):
    return subprocess.run(argv, input=text_input, capture_output=True, text=True, timeout=60,
                          check=False)


def linux_words(text):
    """The words of LINUX_ONLY that `text` holds (paths anywhere, others as words)."""
    return [word for word in LINUX_ONLY
            if (word in text if "/" in word else re.search(rf"\b{re.escape(word)}\b", text))]


class Guide(unittest.TestCase):
    def test_readme_holds_the_guide_as_it_is(self):
        before, copy, after = windows_package.readme_parts()
        self.assertEqual("\n" + windows_package.readme_copy(windows_package.guide_markdown())
                         + "\n", copy,
                         "README.md's list of the sections of docs/windows.md differs: run "
                         "packaging/windows/windows_package.py readme --write")
        # The README points to the guide that the packages carry.
        self.assertIn("README-Windows.txt", before)

    def test_text_has_no_markdown_left(self):
        text = windows_package.guide_text(windows_package.guide_markdown())
        self.assertNotRegex(text, r"`|\*\*|\]\(|<!--")
        # Each title of the Markdown is a line of its own, the first two levels
        # underlined.
        for title in re.findall(r"^## (.*)$", windows_package.guide_markdown(), re.MULTILINE):
            title = title.replace("`", "")
            self.assertIn(f"\n{title}\n{'-' * len(title)}\n", text)


class WindowsPages(unittest.TestCase):
    SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "ENVIRONMENT",
                "REGISTRY", "EXIT STATUS", "ERRORS", "WHEN SOMETHING GOES WRONG", "FILES",
                "EXAMPLES",
                "WINDOWS", "SEE ALSO")
    # Beside those, harkel's page tells of its console events and of the service.
    HARKEL_SECTIONS = ("CONSOLE EVENTS", "SERVICE")

    def test_lint_clean(self):
        support.require(self, shutil.which("groff") and shutil.which("mandoc"),
                        "groff or mandoc is not installed")
        linters = [("groff", ["groff", "-man", "-ww", "-z"]),
                   ("mandoc", ["mandoc", "-T", "lint", "-W", "all"])]
        for width in (65, 80, 120):
            linters.append((f"groff {width} columns",
                            ["groff", "-man", "-Tutf8", "-ww", f"-rLL={width}n"]))
        for program in windows_package.PAGES:
            page = windows_package.windows_page(program)
            for name, argv in linters:
                with self.subTest(page=program, linter=name):
                    result = run(argv, page)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    if name == "mandoc":
                        self.assertEqual("", result.stdout)

    def rendered(self, source):
        support.require(self, shutil.which("mandoc"), "mandoc is not installed")
        result = run(["mandoc", "-T", "ascii"], source)
        self.assertEqual(0, result.returncode, result.stderr)
        return re.sub(".\x08", "", result.stdout)

    def test_sections_for_windows_and_nothing_of_linux(self):
        for program in windows_package.PAGES:
            with self.subTest(program):
                text = self.rendered(windows_package.windows_page(program))
                headings = set(re.findall(r"^([A-Z][A-Z ]+)$", text, re.MULTILINE))
                wanted = self.SECTIONS + (self.HARKEL_SECTIONS if program == "harkel" else ())
                self.assertLessEqual(set(wanted), headings)
                self.assertNotIn("RUNNING UNPRIVILEGED", headings)
                self.assertEqual([], linux_words(text))
                flat = re.sub(r"\s+", " ", text.replace("\u2010", "-"))
                named = ("PELLAMY_COMPUTERNAME", "PELLAMY_SNMP_PORT", "PELLAMY_TRAP_PORT",
                         "ValidCommunities", "REG_DWORD", "regedit /S registry.reg",
                         "README-Windows.txt", "net stop snmptrap")
                self.assertEqual([], [name for name in named if name not in flat])
        harkel = re.sub(r"\s+", " ", self.rendered(windows_package.windows_page("harkel")))
        named = ("sc control harkel 128", "traps.log", "--install-service",
                 "--uninstall-service", "Application event log", "Ctrl-Break")
        self.assertEqual([], [name for name in named if name not in harkel])

    def test_linux_pages_keep_to_linux(self):
        # The Linux pages read as before: none of the Windows variant's own sections.
        for program in windows_package.PAGES:
            with self.subTest(program):
                with open(os.path.join(SOURCE, "man", program + ".1"), encoding="utf-8") as f:
                    text = self.rendered(f.read())
                headings = set(re.findall(r"^([A-Z][A-Z ]+)$", text, re.MULTILINE))
                self.assertNotIn("CONSOLE EVENTS", headings)
                self.assertIn("RUNNING UNPRIVILEGED", headings)
                self.assertNotIn("sc control", text)
                self.assertNotIn("README-Windows.txt", text)


class Documents(unittest.TestCase):
    def test_no_document_speaks_of_linux(self):
        support.require(self, shutil.which("mandoc"), "mandoc is not installed")
        for name, text in windows_package.documents().items():
            if name in ("copyright.txt", "changelog.txt"):
                continue  # the Debian package's own files, as they are
            with self.subTest(name):
                self.assertEqual([], linux_words(text))

    def test_licence_status(self):
        licence = windows_package.licence_status()
        with open(os.path.join(SOURCE, "packaging", "copyright"), encoding="utf-8") as f:
            status = re.search(r"^License: (.*)$", f.read(), re.MULTILINE)[1]
        self.assertIn(status, licence)
        self.assertIn("agentcheck and harkel", licence)


if __name__ == "__main__":
    support.main()
