"""The what-strings of the shared modules: each built program names every module of
agent/common with the revision that last changed it, as `strings PROGRAM | grep '@(#)'`
shows an operator.

The rule that gives the revisions (cmake/WriteWhatStrings.cmake) is run on a throwaway
git repository with commits of its own, whose revisions are known; the built programs
are checked to carry one what-string for every module, with the revision their build
wrote down.
"""

import os
import re
import shutil
import subprocess
import unittest

import support

SOURCE_DIR = os.environ.get("PELLAMY_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("PELLAMY_BUILD_DIR", "")
CMAKE = os.environ.get("PELLAMY_CMAKE") or shutil.which("cmake") or "cmake"
RULE = os.path.join(SOURCE_DIR, "cmake", "WriteWhatStrings.cmake")
WHAT = re.compile(rb"@\(#\)(agent/common/[A-Za-z0-9_]+\.cpp) ([0-9a-z-]+)\x00")
HEADER = re.compile(r'#define WHAT_PATH "([^"]*)"\n#define WHAT_REVISION "([^"]*)"\n')
TIMEOUT = 60


def git_env():
    """The environment for git in the throwaway repository: nothing of the caller's own
    repository or configuration."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, GIT_AUTHOR_NAME="Test",
               GIT_AUTHOR_EMAIL="test@localhost", GIT_COMMITTER_NAME="Test",
               GIT_COMMITTER_EMAIL="test@localhost")
    return env


def git(repo, *args):
    result = subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True,
                            env=git_env(), timeout=TIMEOUT, check=False)
    if result.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed: {result.stderr}")
    return result.stdout.strip()


def write(repo, path, text):
    full = os.path.join(repo, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def commit(repo, message, *paths):
    """Commits `paths` and returns the commit's whole name."""
    git(repo, "add", "--", *paths)
    git(repo, "commit", "-q", "-m", message)
    return git(repo, "rev-parse", "HEAD")


def recorded(source_dir, out_dir, paths):
    """What the rule writes for `paths` of `source_dir`: {path: revision}."""
    env = git_env()
    result = subprocess.run([CMAKE, f"-DSOURCE_DIR={source_dir}", f"-DOUT_DIR={out_dir}",
                             "-DFILES=" + "|".join(paths), "-P", RULE],
                            capture_output=True, text=True, env=env, timeout=TIMEOUT,
                            check=False)
    if result.returncode != 0:
        raise AssertionError(f"the rule failed: {result.stdout}{result.stderr}")
    return read_headers(out_dir, paths)


def read_headers(out_dir, paths):
    found = {}
    for path in paths:
        with open(os.path.join(out_dir, os.path.basename(path) + ".h"), encoding="utf-8") as f:
            match = HEADER.search(f.read())
        if match is None:
            raise AssertionError(f"no WHAT_PATH and WHAT_REVISION for {path}")
        found[match.group(1)] = match.group(2)
    return found


class RevisionRule(unittest.TestCase):
    def setUp(self):
        support.require(self, shutil.which("git"), "git is not installed")
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)

    def test_each_file_gets_the_commit_that_last_changed_it(self):
        repo = self.tmp.path("repo")
        os.makedirs(repo)
        git(repo, "init", "-q")
        # Abbreviated to 12 characters, so that the revision a commit gets is known.
        git(repo, "config", "core.abbrev", "12")
        files = {name: f"agent/common/{name}.cpp"
                 for name in ("kept", "changed", "dirty", "staged", "untracked")}
        for name in ("kept", "changed", "dirty", "staged"):
            write(repo, files[name], f"// {name}, first\n")
        first = commit(repo, "first", *(files[n] for n in ("kept", "changed", "dirty", "staged")))
        write(repo, files["changed"], "// changed, second\n")
        second = commit(repo, "second", files["changed"])
        write(repo, files["dirty"], "// dirty, not committed\n")
        write(repo, files["staged"], "// staged, not committed\n")
        git(repo, "add", "--", files["staged"])
        write(repo, files["untracked"], "// never committed\n")

        expected = {
            files["kept"]: first[:12],  # the file's last commit, not HEAD
            files["changed"]: second[:12],
            files["dirty"]: first[:12] + "-dirty",
            files["staged"]: first[:12] + "-dirty",
            files["untracked"]: "unknown",
        }
        self.assertNotEqual(first, second)
        self.assertEqual(expected, recorded(repo, self.tmp.path("what"), list(files.values())))

    def test_outside_a_checkout_every_revision_is_unknown(self):
        plain = self.tmp.path("plain")
        write(plain, "agent/common/any.cpp", "// no repository here\n")
        self.assertEqual({"agent/common/any.cpp": "unknown"},
                         recorded(plain, self.tmp.path("what"), ["agent/common/any.cpp"]))


class BuiltPrograms(unittest.TestCase):
    def test_every_module_with_the_revision_its_build_wrote_down(self):
        modules = sorted(f"agent/common/{name}"
                         for name in os.listdir(os.path.join(SOURCE_DIR, "agent", "common"))
                         if name.endswith(".cpp"))
        self.assertTrue(modules)
        written = read_headers(os.path.join(BUILD_DIR, "generated", "what"), modules)
        self.assertEqual(modules, sorted(written))
        for path, revision in written.items():
            with self.subTest(module=path):
                self.assertRegex(revision, r"^(?:[0-9a-f]{7,40}(?:-dirty)?|unknown)$")
        for variable in ("AGENTCHECK", "HARKEL"):
            with self.subTest(program=variable):
                with open(support.program_path(variable), "rb") as program:
                    found = {m.group(1).decode(): m.group(2).decode()
                             for m in WHAT.finditer(program.read())}
                self.assertEqual(written, found)


if __name__ == "__main__":
    support.main()
