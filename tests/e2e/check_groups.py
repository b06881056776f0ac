"""Checks that every test of the end-to-end scripts runs under CTest: the scripts run in
groups (a -k pattern, a part named in the environment), and a TestCase class, or a
test, that no group selects would never run.

    check_groups.py --ctest CTEST --build BUILD-DIR SCRIPT...

CTest's own list of the build's tests (ctest --show-only=json-v1) gives each test that
runs a script, with its environment; the script, started with that environment and
PELLAMY_E2E_LIST_TESTS, lists the tests that run would select instead of running them
(support.main). Every test of each SCRIPT must be selected by one CTest test at least,
and each SCRIPT must be run by one. Exits 1 with what is missing, 0 when nothing is.
Standard library only.
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

import support

LIST_TIMEOUT = 60


def script_tests(ctest, build):
    """(CTest test name, script path, environment) for every test of the build that
    runs a Python script of tests/e2e."""
    listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                             capture_output=True, text=True, timeout=LIST_TIMEOUT, check=True)
    found = []
    for test in json.loads(listing.stdout)["tests"]:
        scripts = [os.path.realpath(arg) for arg in test.get("command", [])[1:]
                   if arg.endswith(".py")]
        if not scripts:
            continue
        environment = {}
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                for entry in prop["value"]:
                    name, _, value = entry.partition("=")
                    environment[name] = value
        found.append((test["name"], scripts[0], environment))
    return found


def listed(script, environment):
    """The ids of all the script's tests, and of those it selects in `environment`."""
    with tempfile.TemporaryDirectory(prefix="pellamy-groups-") as tmp:
        out = os.path.join(tmp, "tests.json")
        env = dict(os.environ, **environment)
        env[support.LIST_TESTS] = out
        result = subprocess.run([sys.executable, script], env=env, capture_output=True,
                                text=True, timeout=LIST_TIMEOUT, check=False)
        if result.returncode != 0 or not os.path.exists(out):
            raise RuntimeError(f"{script} did not list its tests ({result.returncode}):\n"
                               f"{result.stdout}{result.stderr}")
        with open(out, encoding="utf-8") as source:
            tests = json.load(source)
    return set(tests["all"]), set(tests["selected"])


def missing_tests(expected, runs):
    """{script: sorted ids of its tests that no run selects} for each expected script,
    where `runs` lists (name, script, environment); a script no run names has every test
    missing, and one that has no test at all is reported with an empty list."""
    every = {}
    selected = collections.defaultdict(set)
    for _, script, environment in runs:
        all_ids, chosen = listed(script, environment)
        every[script] = all_ids
        selected[script] |= chosen
    missing = {}
    for script in expected:
        if script not in every:
            missing[script] = None
            continue
        left = every[script] - selected[script]
        if left or not every[script]:
            missing[script] = sorted(left)
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("scripts", nargs="+")
    args = parser.parse_args()
    expected = [os.path.realpath(script) for script in args.scripts]
    runs = [run for run in script_tests(args.ctest, args.build) if run[1] in expected]
    missing = missing_tests(expected, runs)
    for script in expected:
        groups = sorted(name for name, path, _ in runs if path == script)
        print(f"{os.path.basename(script)}: {', '.join(groups) or 'no CTest test'}")
    if not missing:
        print(f"every test of {len(expected)} scripts belongs to a CTest test")
        return 0
    for script, ids in missing.items():
        name = os.path.basename(script)
        if ids is None:
            print(f"{name}: no CTest test runs it", file=sys.stderr)
        elif not ids:
            print(f"{name}: it has no test", file=sys.stderr)
        else:
            classes = collections.defaultdict(list)
            for test_id in ids:
                _, cls, method = test_id.rsplit(".", 2)
                classes[cls].append(method)
            for cls, methods in sorted(classes.items()):
                print(f"{name}: {cls} ({', '.join(methods)}) belongs to no CTest test",
                      file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
