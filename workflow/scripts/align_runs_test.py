import math
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402
import align_runs  # noqa: E402

DURATION = 1800.0


def species(run, mz, rt, verdict="tag", charge=2, molecule=None, score=90.0, found_by="search"):
    return across_runs.Species(run, mz, charge, "Dibromide", rt, score, "%.3f" % score, "1e+06",
                               rt_first=rt - 15, rt_last=rt + 15, molecule=molecule,
                               verdict=verdict, found_by=found_by)


def drift(kind, t):
    if kind == "curve":
        return t + 60 + 30 * math.sin(math.pi * t / DURATION)
    if kind == "earlier":
        return t - 45
    return t


def study(kinds, n=40, seed=3):
    """n molecules at known reference times, seen by runs drifting as kinds
    say; returns the tables and each molecule's reference time."""
    rng = random.Random(seed)
    truth = [(500 + 7.3 * i + rng.uniform(0, 1), rng.uniform(100, 1700)) for i in range(n)]
    tables = [[species(run, mz, drift(kind, t)) for mz, t in truth] for run, kind in enumerate(kinds)]
    return tables, truth


class AlignmentTest(unittest.TestCase):
    def test_recovers_a_shift_and_a_nonlinear_drift_past_a_wrong_anchor(self):
        tables, truth = study(["none", "curve", "earlier"])
        # One wrong anchor: run 1's species 5 three minutes from its place.
        tables[1][5] = species(1, truth[5][0], drift("curve", truth[5][1]) + 180)
        reference, alignments, _ = align_runs.align(tables, 0.025)
        self.assertEqual(reference, 0)  # every run in every anchor: the first
        for run in (1, 2):
            for i, (mz, t) in enumerate(truth):
                if (run, i) == (1, 5):
                    continue
                with self.subTest(run=run, species=i):
                    self.assertLess(abs(alignments[run].corrected(tables[run][i].rt) - t), 3.0)
        dropped = [a for a in alignments[1].anchors if not a[2]]
        self.assertEqual([round(a[0] - drift("curve", truth[5][1])) for a in dropped], [180])
        # The inverse goes back to the run's own times.
        for t in (50.0, 400.0, 1750.0):
            self.assertAlmostEqual(alignments[1].observed(alignments[1].corrected(t)), t, delta=0.5)

    def test_corrected_times_never_run_backwards(self):
        rng = random.Random(8)
        pairs = [(t, t + 40 + rng.gauss(0, 20)) for t in sorted(rng.uniform(0, 1800) for _ in range(30))]
        alignment = align_runs.fit_alignment(pairs)
        grid = [10.0 * k for k in range(200)]
        values = [alignment.corrected(t) for t in grid]
        self.assertEqual(values, sorted(values))

    def test_few_anchors_give_a_shift_and_none_give_nothing(self):
        tables, truth = study(["none", "earlier"], n=3)
        _, alignments, _ = align_runs.align(tables, 0.025)
        self.assertEqual(len(alignments[1].x), 1)
        self.assertAlmostEqual(alignments[1].corrected(1000.0), 1045.0)
        tables = [[species(0, 500.0, 100.0, verdict="likely")], [species(1, 500.0, 130.0, verdict="likely")]]
        _, alignments, anchors = align_runs.align(tables, 0.025)
        self.assertEqual(anchors, [])
        self.assertEqual(alignments[1].corrected(130.0), 130.0)

    def test_anchors_are_tag_verdicts_without_a_rival(self):
        tables = [
            [species(0, 500.0, 100.0), species(0, 600.0, 300.0), species(0, 700.0, 500.0, verdict="likely"),
             species(0, 800.0, 700.0, found_by="second_look")],
            [species(1, 500.01, 130.0), species(1, 600.0, 330.0), species(1, 600.01, 500.0),
             species(1, 700.0, 530.0), species(1, 800.0, 730.0, found_by="second_look")],
        ]
        anchors = align_runs.anchor_rows(tables, 0.025)
        # 600 has two candidates in run 1 within the wide window; 700 is only
        # likely in run 0; the second look's 800 is a tag in both.
        self.assertEqual(sorted(round(a[0].mz) for a in anchors), [500, 800])

    def test_charge_states_are_one_molecule(self):
        proton = across_runs.PROTON
        mass = 1998.9
        tables = [[species(0, mass / 2 + proton, 400.0, charge=2), species(0, mass / 3 + proton, 405.0, charge=3),
                   species(0, 900.0, 800.0, charge=2, molecule=7), species(0, 1200.0, 1000.0, charge=3, molecule=7),
                   species(0, mass / 4 + proton, 900.0, charge=4)]]
        rows = across_runs.join_species(tables, 0.025, 60)
        molecules = align_runs.molecules_of(rows, 0.025, 60)
        by_mz = {round(r.mz, 1): m for r, m in zip(rows, molecules)}
        self.assertEqual(by_mz[round(mass / 2 + proton, 1)], by_mz[round(mass / 3 + proton, 1)])
        self.assertEqual(by_mz[900.0], by_mz[1200.0])
        # The same mass at z 4 elutes apart: its own molecule.
        self.assertEqual(len(set(molecules)), 3)

    def test_targets_are_in_each_runs_own_times(self):
        tables, truth = study(["none", "curve"])
        reference, alignments, rows, molecules, windows, anchored = align_runs.build(tables, 0.025, 60)
        self.assertEqual(len(rows), len(truth))
        self.assertEqual(len(anchored), len(truth))
        # Each species elutes 15 s either side of its time; the windows add
        # the elution's width (30 s) on each side, in reference time and
        # then in each run's own (within 5 s: past the last anchor the
        # correction keeps its shift while the drift goes on bending).
        margin = 15 + 30
        for run, kind in enumerate(["none", "curve"]):
            text = align_runs.targets_text(rows, windows, alignments[run])
            lines = text.splitlines()
            self.assertEqual(lines[0], "id\tmz\tcharge\trt_start_s\trt_end_s\ttag\trt_s")
            for fields in (line.split("\t") for line in lines[1:]):
                mz, start, end, expected = float(fields[1]), float(fields[3]), float(fields[4]), float(fields[6])
                t = next(t for m, t in truth if abs(m - mz) < 0.01)
                with self.subTest(run=run, mz=mz):
                    self.assertAlmostEqual(start, drift(kind, t - margin), delta=5)
                    self.assertAlmostEqual(end, drift(kind, t + margin), delta=5)
                    # Where the row's species peak, in the run's own time.
                    self.assertAlmostEqual(expected, drift(kind, t), delta=5)


if __name__ == "__main__":
    unittest.main()
