"""The README and the documents under docs/ point only at what is there: each link to a
file of the tree reaches it, and a heading of it where the link names one; each path of
the tree that a document names in code (a file, a folder, a script to run) exists.
Files move; a document that still names the old place fails here.

Environment: PELLAMY_SOURCE_DIR, the source tree. Standard library only.
"""

import glob
import os
import re
import sys
import unittest

import support

SOURCE = os.environ.get("PELLAMY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "packaging", "windows"))

import windows_package  # noqa: E402

# The folders of the tree whose paths the documents name.
TREE_FOLDERS = ("agent", "agentcheck", "bench", "cmake", "docs", "examples", "harkel", "man",
                "packaging", "platform", "scripts", "simulator", "tests")
# A path of the tree: one of those folders first, not the end of a longer path (a build's
# build/default/harkel/harkel, an installed share/man/man1/harkel.1).
TREE_PATH = re.compile(r"(?<![\w./%\\-])((?:" + "|".join(TREE_FOLDERS) + r")/[\w./-]*)")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def documents():
    """The Markdown documents a reader is sent to: README.md and docs/*.md."""
    return [os.path.join(SOURCE, "README.md")] + sorted(
        glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def without_code(text):
    """`text` without its fenced and indented code blocks, whose brackets are no links."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.MULTILINE | re.DOTALL)
    return re.sub(r"^    .*$", "", text, flags=re.MULTILINE)


def anchors(path):
    """The anchors of the headings of the Markdown file at `path`."""
    return {windows_package.heading_anchor(title)
            for title in re.findall(r"^#+ (.*)$", without_code(read(path)), re.MULTILINE)}


def code_spans(text):
    """The texts of `text` set as code: inline spans, fenced and indented blocks."""
    spans = re.findall(r"^```.*?^```", text, flags=re.MULTILINE | re.DOTALL)
    spans += re.findall(r"^    .*$", text, flags=re.MULTILINE)
    spans += re.findall(r"`([^`\n]+)`", without_code(text))
    return spans


def broken_links(path):
    """The links of the document at `path` that reach no file, or no heading of it."""
    broken = []
    for target in LINK.findall(without_code(read(path))):
        if re.match(r"[a-z]+:", target):
            continue  # a URL
        file_part, _, anchor = target.partition("#")
        reached = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
            if file_part else path
        if not os.path.exists(reached):
            broken.append(target)
        elif anchor and reached.endswith(".md") and anchor not in anchors(reached):
            broken.append(target)
    return broken


def missing_paths(path):
    """The paths of the tree that the document at `path` names in code and that are not
    there."""
    missing = []
    for span in code_spans(read(path)):
        for named in TREE_PATH.findall(span):
            named = named.rstrip(".,;:")
            # A program built from a source of that name (bench/trap_sender) counts too.
            there = any(os.path.exists(os.path.join(SOURCE, named + end)) for end in ("", ".cpp"))
            if not there and named not in missing:
                missing.append(named)
    return missing


class Documents(unittest.TestCase):
    def test_links_reach_their_files_and_headings(self):
        for path in documents():
            with self.subTest(os.path.relpath(path, SOURCE)):
                self.assertEqual([], broken_links(path))

    def test_paths_named_are_in_the_tree(self):
        for path in documents():
            with self.subTest(os.path.relpath(path, SOURCE)):
                self.assertEqual([], missing_paths(path))


if __name__ == "__main__":
    support.main()
