"""The what-strings of the shared modules: each built program names every module of
agent/common with the revision that last changed it, as `strings PROGRAM | grep '@(#)'`
shows an operator."""

import os
import re
import subprocess
import unittest

import support

SOURCE_DIR = os.environ.get("PELLAMY_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
WHAT = re.compile(rb"@\(#\)(agent/common/[A-Za-z0-9_]+\.cpp) ([0-9a-z-]+)\x00")


def expected_revision(path):
    """What the build records for `path`: its last commit, abbreviated, with -dirty when
    the file differs from it; "unknown" outside a git checkout."""
    try:
        commit = subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%h", "--", path],
                                capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        return "unknown"
    if commit.returncode != 0 or not commit.stdout.strip():
        return "unknown"
    revision = commit.stdout.strip()
    dirty = subprocess.run(["git", "-C", SOURCE_DIR, "diff", "--quiet", "HEAD", "--", path],
                           capture_output=True, timeout=30)
    return revision + ("-dirty" if dirty.returncode != 0 else "")


class WhatStrings(unittest.TestCase):
    def test_every_module_with_its_revision(self):
        modules = sorted(f"agent/common/{name}"
                         for name in os.listdir(os.path.join(SOURCE_DIR, "agent", "common"))
                         if name.endswith(".cpp"))
        self.assertTrue(modules)
        expected = {path: expected_revision(path) for path in modules}
        for variable in ("AGENTCHECK", "HARKEL"):
            with self.subTest(program=variable):
                with open(support.program_path(variable), "rb") as program:
                    found = {m.group(1).decode(): m.group(2).decode()
                             for m in WHAT.finditer(program.read())}
                self.assertEqual(expected, found)


if __name__ == "__main__":
    unittest.main()
