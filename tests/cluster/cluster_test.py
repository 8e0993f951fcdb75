#!/usr/bin/python3
"""pastiche-cluster on a local Dask cluster of two workers: the model it
saves is the model that pastiche-cli saves on one machine, with the same
texts, also when a worker dies in the middle of a piece; its pieces are
gone at the end, and a failure is reported in pastiche-cli's words.

Run as: cluster_test.py PASTICHE_CLI PASTICHE_CLUSTER
"""

import os
import subprocess
import sys
import tempfile
import unittest

CLI = None
DRIVER = None


def text():
    lines = []
    for i in range(3000):
        head = ("the cat" if i % 3 else "a dog") + (" sat on " if i % 5 else ", ran to ") + str(i % 7)
        lines.append(head + (" żółw.\r\n" if i % 4 else " END "))
    return "".join(lines)


class ClusterTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.file = os.path.join(self.dir, "in.txt")
        with open(self.file, "w", encoding="utf-8") as out:
            out.write(text())

    def tearDown(self):
        self.folder.cleanup()

    def cli(self, *args):
        return subprocess.run([CLI] + list(args), capture_output=True, check=False)

    def cluster(self, *args, cli=None):
        return subprocess.run([DRIVER, self.file] + list(args) + ["--workers", "2", "--cli", cli or CLI],
                              capture_output=True, check=False, timeout=300)

    def expect_same_model(self, model, depth):
        for seed in ("1", "2", "77"):
            whole = self.cli(self.file, "-d", depth, "--stats", "-n", "300", "-s", seed)
            merged = self.cli("--model", model, "--stats", "-n", "300", "-s", seed)
            self.assertEqual(merged.returncode, 0, merged.stderr)
            self.assertEqual(merged.stdout, whole.stdout)
        # Nothing is left beside the model but the model.
        self.assertEqual(sorted(os.listdir(os.path.dirname(model))), sorted(["in.txt", os.path.basename(model)]))

    def test_the_model_of_one_machine(self):
        for depth, pieces in (("3", "5"), ("8", "11")):
            with self.subTest(depth=depth):
                model = os.path.join(self.dir, "in.model")
                run = self.cluster("-d", depth, "--save", model, "--pieces", pieces, "--fan-in", "3")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.expect_same_model(model, depth)
                os.remove(model)

    def test_a_worker_that_dies_in_a_piece(self):
        # The first run of piece 2 kills the worker process that runs it;
        # Dask runs the piece again on a worker that lives.
        tools = tempfile.TemporaryDirectory()
        self.addCleanup(tools.cleanup)
        marker = os.path.join(tools.name, "killed")
        wrapper = os.path.join(tools.name, "cli-that-dies")
        with open(wrapper, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\n"
                      "case \"$*\" in *'--piece 2/'*)\n"
                      "  if mkdir '%s' 2>/dev/null; then kill -9 $PPID; sleep 5; exit 1; fi;;\n"
                      "esac\n"
                      "exec '%s' \"$@\"\n" % (marker, CLI))
        os.chmod(wrapper, 0o755)
        model = os.path.join(self.dir, "in.model")
        run = self.cluster("-d", "5", "--save", model, "--pieces", "4", cli=wrapper)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.isdir(marker))
        self.expect_same_model(model, "5")

    def test_a_failure_in_words(self):
        # A folder given as a text fails in every piece; nothing is left.
        folder = os.path.join(self.dir, "notes")
        os.mkdir(folder)
        model = os.path.join(self.dir, "in.model")
        run = subprocess.run([DRIVER, folder, "-d", "3", "--save", model, "--pieces", "2", "--workers", "2",
                              "--cli", CLI], capture_output=True, check=False, timeout=300)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode().strip().splitlines()[-1], "pastiche-cluster: %s is a directory." % folder)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.txt", "notes"])

if __name__ == "__main__":
    CLI, DRIVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
