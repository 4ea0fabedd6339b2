#!/usr/bin/python3
"""Runs check_doc_links.py on small documentation trees and checks that it
passes sound ones and names each broken link and an overlong README."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_doc_links.py")

GOOD_README = """# Tool

See [the options](docs/options.md#keys-of-the-block-zebt_mqtt) and
[running](#running-it). ![diagram](docs/options.md)

## Running it

```
[not a link](missing.md)
```

`[not a link either](missing.md)` and [the web](https://example.com/x#y).

[ref]: docs/options.md#repeated-1
"""

GOOD_OPTIONS = """# Options

## Keys of the block (`zebt_mqtt`)

## Repeated

## Repeated

<a name="explicit"></a>
Back to the [README](../README.md#tool), [here](#explicit) and the
[folder](../docs/).
"""


class CheckDocLinks(unittest.TestCase):
    def tree(self, readme, options=GOOD_OPTIONS):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.mkdir(os.path.join(root, "docs"))
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(readme)
        with open(os.path.join(root, "docs", "options.md"), "w") as f:
            f.write(options)
        return root

    def run_checker(self, root, *extra):
        result = subprocess.run([sys.executable, CHECKER, *extra, root],
                                capture_output=True, text=True)
        return result.returncode, result.stdout

    def test_a_sound_tree_passes(self):
        code, output = self.run_checker(self.tree(GOOD_README))
        self.assertEqual((code, output), (0, ""))

    def test_each_broken_link_is_named(self):
        cases = [
            ("a missing file", "[x](docs/nothing.md)", "no file"),
            ("a missing heading", "[x](docs/options.md#no-such-heading)", "no heading #no-such-heading"),
            ("a missing heading here", "[x](#nowhere)", "no heading #nowhere"),
            ("a duplicate past the last", "[x](docs/options.md#repeated-2)", "no heading #repeated-2"),
            ("a fragment into a source file", "[x](docs/a.txt#L3)", "not Markdown"),
            ("a broken reference definition", "[r]: docs/gone.md", "no file"),
        ]
        for name, line, expected in cases:
            with self.subTest(name):
                root = self.tree(GOOD_README + "\n" + line + "\n")
                with open(os.path.join(root, "docs", "a.txt"), "w") as f:
                    f.write("text\n")
                code, output = self.run_checker(root)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)
                self.assertEqual(len(output.splitlines()), 1, output)

    def test_a_broken_link_in_docs_is_found(self):
        code, output = self.run_checker(self.tree(GOOD_README, GOOD_OPTIONS + "[x](gone.md)\n"))
        self.assertEqual(code, 1)
        self.assertIn("options.md", output)

    def test_the_readme_length_is_bounded(self):
        readme = GOOD_README + "text\n" * (200 - len(GOOD_README.splitlines()))
        self.assertEqual(self.run_checker(self.tree(readme))[0], 0)
        code, output = self.run_checker(self.tree(readme + "one more\n"))
        self.assertEqual(code, 1)
        self.assertIn("201 lines, more than 200", output)


if __name__ == "__main__":
    unittest.main()
