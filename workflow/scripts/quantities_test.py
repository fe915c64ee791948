import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402
import quantities  # noqa: E402


def runs(*groups):
    return [across_runs.RunArg(["r%d" % i, g, "r%d.mzXML" % i, "results/r%d" % i])
            for i, g in enumerate(groups)]


def table(areas, anchors, filled=None):
    """The cross-run table's columns quantities.py reads; areas[m][i] of run i."""
    n = len(areas[0])
    header = ["species", "mz", "charges", "tag", "rt_s", "verdict", "runs_tag", "anchor"]
    for i in range(n):
        header += ["r%d_area" % i, "r%d_filled" % i]
    rows = []
    for m, a in enumerate(areas):
        row = [str(m + 1), "500", "2", "Dibromide", "100", "tag", str(n), "yes" if m in anchors else "no"]
        for i, v in enumerate(a):
            row += [repr(v), (filled or {}).get((m, i), "no")]
        rows.append(row)
    return header, rows


class QuantitiesTest(unittest.TestCase):
    def test_normalised_by_the_median_ratio_over_the_anchors(self):
        # r1 has everything twice, but a wrong anchor at 50 times: the median
        # of the three anchors' ratios is 2. Molecule 4 is no anchor.
        areas = [[100.0, 200.0], [10.0, 20.0], [1.0, 50.0], [7.0, 3.0]]
        header, rows = table(areas, anchors={0, 1, 2})
        text, factors = quantities.quantities_text(header, rows, runs("a", "a"), {"1", "2", "3"}, "r0")
        self.assertAlmostEqual(factors[1], 2.0)
        lines = [line.split("\t") for line in text.splitlines()]
        col = lines[0].index("r1_normalised")
        self.assertEqual([line[col] for line in lines[1:]], ["100", "10", "25", "1.5"])

    def test_blanks_groups_and_fold_changes(self):
        # Runs: control, control, treated, blank; no anchors, so raw areas.
        areas = [[10.0, 30.0, 80.0, 5.0], [10.0, 10.0, 0.0, 0.0]]
        header, rows = table(areas, anchors=set(), filled={(1, 3): "yes"})
        text, _ = quantities.quantities_text(header, rows, runs("control", "control", "treated", "blank"),
                                             set(), "r0")
        lines = [dict(zip(text.splitlines()[0].split("\t"), line.split("\t")))
                 for line in text.splitlines()[1:]]
        self.assertEqual([l["in_blank"] for l in lines], ["yes", "no"])
        # The samples' mean over the blank's: 40 / 5; none where the blank has 0.
        self.assertEqual([l["blank_ratio"] for l in lines], ["8", ""])
        self.assertEqual([(l["control_mean"], l["treated_mean"]) for l in lines], [("20", "80"), ("10", "0")])
        self.assertEqual([l["log2fc_treated_vs_control"] for l in lines], ["%.4f" % math.log2(4), ""])
        self.assertNotIn("blank_mean", lines[0])


if __name__ == "__main__":
    unittest.main()
