#!/usr/bin/env python3
"""The layer check on small trees of its own: rows that only look down, and include circles."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layers")


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_layers", CHECK)
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files):
        """Runs the check on a tree of files {path: [included paths]}; (exit code, output)."""
        with tempfile.TemporaryDirectory() as root:
            for path, includes in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as out:
                    out.write("#pragma once\n")
                    for target in includes:
                        out.write(f'#include "{target}"\n')
            done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True,
                                  check=False)
            return done.returncode, done.stdout

    # A tree of the ISO folders that keeps every rule.
    SOUND = {
        "server/iso/block/iso_block.h": [],
        "server/iso/heads/head_state.h": ["server/iso/block/iso_block.h"],
        "server/iso/channel/prepared_block_ring.h": ["server/iso/block/iso_block.h"],
        "server/iso/cnc/cnc_block_reader.h": ["server/iso/channel/prepared_block_ring.h"],
        "server/iso/cnc/cnc_block_reader.cpp": ["server/iso/cnc/cnc_block_reader.h",
                                                "server/iso/cnc/cnc_compensation.h"],
        # A pair inside one folder is allowed.
        "server/iso/cnc/cnc_compensation.cpp": ["server/iso/cnc/cnc_block_reader.h"],
        "server/iso/cnc/cnc_compensation.h": [],
        "server/iso/drill/drill_block_reader.h": ["server/iso/cnc/cnc_block_reader.h"],
        "server/iso/lathe/lathe_block_reader.h": ["server/iso/cnc/cnc_block_reader.h"],
        "server/iso/dispatch/head_block_step.cpp": ["server/iso/drill/drill_block_reader.h",
                                                    "server/iso/lathe/lathe_block_reader.h"],
        # Tests may set up any folder of their tree.
        "server/iso/block/tests/iso_block_test.cpp": ["server/iso/dispatch/head_block_step.h"],
        "server/iso/dispatch/head_block_step.h": [],
    }

    def test_a_tree_that_looks_down_passes(self):
        code, out = self.run_on(self.SOUND)
        self.assertEqual(code, 0, out)

    def test_an_include_against_the_rows_fails(self):
        cases = {
            "block includes the channel": ("server/iso/block/iso_block.h",
                                           "server/iso/channel/prepared_block_ring.h"),
            "heads include a kind": ("server/iso/heads/head_state.h",
                                     "server/iso/cnc/cnc_block_reader.h"),
            "drilling includes the lathe": ("server/iso/drill/drill_block_reader.h",
                                            "server/iso/lathe/lathe_block_reader.h"),
            "a kind includes the dispatch": ("server/iso/cnc/cnc_compensation.h",
                                             "server/iso/dispatch/head_block_step.h"),
            "the ISO folders include the language": ("server/iso/dispatch/head_block_step.h",
                                                     "server/language/plc_program.h"),
        }
        for name, (source, target) in cases.items():
            with self.subTest(name):
                files = {k: list(v) for k, v in self.SOUND.items()}
                files.setdefault(target, [])
                files[source].append(target)
                code, out = self.run_on(files)
                self.assertEqual(code, 1, out)
                self.assertIn(f"{source}:", out)
                self.assertIn(f"includes {target}", out)

    def test_circles_of_three_files_fail_anywhere(self):
        cases = {
            "production code": ("server/iso/cnc", "a.cpp", "b.cpp", "c.cpp"),
            "test fixtures": ("server/iso/testing", "a_fixture.h", "b_fixture.h", "c_fixture.h"),
            "another tree": ("station", "a.cpp", "b.cpp", "c.cpp"),
        }
        for name, (folder, a, b, c) in cases.items():
            with self.subTest(name):
                # a.cpp includes b.h, b.cpp c.h, c.cpp a.h: each header is fine on its own.
                stem = [os.path.splitext(n)[0] for n in (a, b, c)]
                ext = os.path.splitext(a)[1]
                files = {f"{folder}/{s}.h": [] for s in stem}
                for i, s in enumerate(stem):
                    files[f"{folder}/{s}{ext}"] = [f"{folder}/{stem[(i + 1) % 3]}.h"]
                code, out = self.run_on(files)
                self.assertEqual(code, 1, out)
                self.assertIn("circle: 3 files include each other: " +
                              " ".join(f"{folder}/{s}" for s in sorted(stem)), out)

    def test_a_pair_of_test_files_in_two_folders_fails(self):
        files = {
            "server/iso/testing/a_fixture.h": ["server/iso/cnc/tests/b_fixture.h"],
            "server/iso/cnc/tests/b_fixture.h": ["server/iso/testing/a_fixture.h"],
        }
        code, out = self.run_on(files)
        self.assertEqual(code, 1, out)
        self.assertIn("circle: 2 files", out)

    def test_a_known_circle_may_shrink_but_not_grow(self):
        check = load_check()
        known = sorted(max(check.KNOWN, key=len))
        folder = os.path.dirname(known[0])
        self.assertTrue(all(os.path.dirname(u) == folder for u in known))

        def ring(units):
            return {f"{u}.h": [f"{units[(i + 1) % len(units)]}.h"] for i, u in enumerate(units)}

        code, out = self.run_on(ring(known[:3]))
        self.assertEqual(code, 0, out)
        self.assertIn("1 known include circle(s)", out)
        grown = known[:3] + [f"{folder}/not_in_the_circle"]
        code, out = self.run_on(ring(grown))
        self.assertEqual(code, 1, out)
        self.assertIn(f"{folder}/not_in_the_circle", out)

    def test_folders_whose_circles_were_broken_keep_no_known_circle(self):
        # A new circle there is a fault to mend, not a row to add.
        check = load_check()
        for prefix in ("server/iso", "sim", "platform/wdm"):
            with self.subTest(prefix=prefix):
                self.assertEqual([f for f in check.KNOWN_CIRCLES
                                  if f == prefix or f.startswith(prefix + "/")], [])

    def test_the_tree_itself_passes(self):
        done = subprocess.run([sys.executable, CHECK], capture_output=True, text=True,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
