"""Tests of the Python module over libtrovemend. The golden packs repaired through it give
the bytes and the problems (codes, fields, order) the C example gives; a cancel leaves a pack
the next repair finishes; an exception in a callback stops the run and comes out of repair();
the check's verdict; nothing written to the process's own output.

Environment: TROVEMEND_LIBRARY (the shared library), TROVEMEND_PACK_TOOL (writes and judges
the packs), TROVEMEND_C_EXAMPLE (the C example, which writes the same dump).
"""

import os
import shutil
import subprocess
import tempfile
import sys
import threading
import unittest

import trovemend

PACK_TOOL = os.environ["TROVEMEND_PACK_TOOL"]
C_EXAMPLE = os.environ["TROVEMEND_C_EXAMPLE"]


def pack_tool(*arguments):
    return subprocess.run([PACK_TOOL, *arguments], check=True, capture_output=True,
                          text=True).stdout


def goldens():
    return [name for name in pack_tool("goldens").splitlines() if name]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trovemend-python-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class RepairTest(Scratch):
    def test_version(self):
        self.assertEqual(trovemend.version(), "1.0.0")
        self.assertEqual(trovemend.code_text(trovemend.CANCELLED), "cancelled")

    def test_golden_packs_match_the_c_interface(self):
        names = goldens()
        self.assertGreater(len(names), 20)
        for name in names:
            with self.subTest(name):
                pack = self.path("x.vrac")
                mode = pack_tool("write-golden", name, pack).strip()
                arguments = ["--full"] if mode == "full" else []
                subprocess.run([C_EXAMPLE, pack, *arguments, "--dump", self.path("c.txt")],
                               check=False, capture_output=True)
                with open(pack, "rb") as file:
                    c_bytes = file.read()
                with open(self.path("c.txt")) as file:
                    c_dump = file.read()
                pack_tool("write-golden", name, pack)
                statuses = []
                result = trovemend.repair(pack, full_compaction=mode == "full",
                                          on_status=statuses.append)
                with open(pack, "rb") as file:
                    self.assertEqual(file.read(), c_bytes)
                self.assertEqual(trovemend.dump(result), c_dump)
                self.assertEqual(sum(result.counts), len(result.problems))
                if result.outcome == trovemend.OK:
                    self.assertEqual(result.pack_size, len(c_bytes))
                    self.assertTrue(statuses)

    def test_a_cancel_from_another_thread_stops_the_run_and_the_next_run_finishes(self):
        for full in (False, True):
            with self.subTest(full=full):
                pack = self.path("x.vrac")
                pack_tool("write-damaged", pack)
                in_callback = threading.Event()
                cancelled = threading.Event()
                with trovemend.Run() as run:
                    def canceller():
                        in_callback.wait()
                        run.cancel()
                        cancelled.set()

                    thread = threading.Thread(target=canceller)
                    thread.start()

                    def on_status(text):
                        if text.startswith("Scanning pack contents"):
                            in_callback.set()
                            cancelled.wait()

                    stopped = run.repair(pack, full_compaction=full, on_status=on_status)
                    thread.join()
                    self.assertEqual(stopped.outcome, trovemend.CANCELLED)
                    self.assertEqual(stopped.outcome_text, "cancelled")
                    pack_tool("sequence", pack)
                    finished = run.repair(pack, full_compaction=full)
                    self.assertEqual(finished.outcome, trovemend.OK, finished.message)
                pack_tool("check", pack)

    def test_an_exception_in_a_callback_stops_the_run_and_is_raised(self):
        pack = self.path("x.vrac")
        pack_tool("write-damaged", pack)

        class Stop(Exception):
            pass

        def on_progress(fraction):
            raise Stop()

        with self.assertRaises(Stop):
            trovemend.repair(pack, on_progress=on_progress)
        self.assertEqual(trovemend.repair(pack).outcome, trovemend.OK)
        pack_tool("check", pack)

    def test_problems_of_a_damaged_pack_and_the_files_to_download_again(self):
        pack = self.path("x.vrac")
        pack_tool("write-damaged", pack)
        seen = []
        lines = []
        result = trovemend.repair(pack, hash_threads=2, on_problem=seen.append,
                                  on_line=lambda text, per_item: lines.append(text))
        self.assertEqual(result.outcome, trovemend.OK, result.message)
        self.assertEqual(seen, result.problems)
        self.assertEqual([p.text for p in seen], lines)
        self.assertTrue(any("finished repairing hashes" in p.text for p in seen))
        # The repaired hashes name their files' paths in the pack; the freed orphan its name,
        # which is the one file to download again.
        repaired = [p for p in seen if p.code == trovemend.PROBLEM_HASH_REPAIRED]
        self.assertEqual(len(repaired), 8)
        self.assertTrue(all(p.path.startswith("/levels/map") for p in repaired))
        self.assertTrue(all(p.kind == trovemend.KIND_MEND for p in repaired))
        self.assertEqual(trovemend.files_to_download_again(seen), ["lost"])
        orphan = next(p for p in seen if p.code == trovemend.PROBLEM_ORPHANED_FILE_FREED)
        self.assertEqual(orphan.text, "freed orphaned file lost")
        self.assertIsNotNone(orphan.offset)
        self.assertEqual(sum(result.counts), len(seen))
        self.assertEqual(result.counts[trovemend.PROBLEM_HASH_REPAIRED], 8)

    def test_a_pack_that_is_not_a_pack_and_one_that_cannot_be_opened(self):
        text = self.path("text.vrac")
        pack_tool("write-golden", "unsupported header version gives advice", text)
        refused = trovemend.repair(text)
        self.assertEqual(refused.outcome, trovemend.NOT_A_PACK)
        self.assertIn("is not a supported pack file.", refused.message)
        unopened = trovemend.repair(self.dir)
        self.assertEqual(unopened.outcome, trovemend.CANNOT_OPEN)
        self.assertIn("Unable to open " + self.dir, unopened.message)

    def test_check_says_what_a_repair_would_do_and_leaves_the_pack(self):
        pack = self.path("x.vrac")
        pack_tool("write-damaged", pack)
        with open(pack, "rb") as file:
            before = file.read()
        checked = trovemend.check(pack)
        self.assertEqual(checked.outcome, trovemend.OK, checked.message)
        self.assertEqual(checked.verdict, trovemend.VERDICT_WOULD_MEND)
        self.assertTrue(checked.problems)
        self.assertEqual(checked.pack_size, len(before))
        with open(pack, "rb") as file:
            self.assertEqual(file.read(), before)
        trovemend.repair(pack)
        self.assertEqual(trovemend.check(pack).verdict, trovemend.VERDICT_NOTHING_TO_MEND)

    def test_a_run_writes_nothing_to_the_process_output(self):
        pack = self.path("x.vrac")
        pack_tool("write-damaged", pack)
        # A child process of its own, so its standard streams are the test's to read.
        child = subprocess.run(
            [sys.executable, "-c",
             "import sys, trovemend; r = trovemend.repair(sys.argv[1]); sys.exit(r.outcome)",
             pack], capture_output=True, env=os.environ)
        self.assertEqual(child.returncode, 0)
        self.assertEqual(child.stdout, b"")
        self.assertEqual(child.stderr, b"")


if __name__ == "__main__":
    unittest.main()
