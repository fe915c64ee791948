#!/usr/bin/env python3
"""Aligns the retention times of a study's runs and lays out its rows.

Anchors come from a first join of the species with verdict "tag" in a wide
time window (ANCHOR_WINDOW_S): rows of one charge and tag with at most one
species per run, kept only when no run holds a second such species that
could have taken the place (an ambiguous row anchors nothing). The
reference run is the one in most anchors (the first in the sheet among
equals). Each other run's times get a smooth, monotone correction to the
reference's: a running median of the anchors' time differences (robust to
a wrong anchor), anchors far from it dropped, then a local linear smooth
and pooled adjacent violators, so that the corrected times never run
backwards; outside its anchors a run keeps the difference at its nearest
end. A run with fewer than MIN_ANCHORS_FOR_CURVE anchors is only shifted,
by their median difference (not at all without any).

Then every species of every run (every verdict, second-look rows too) is
joined on the corrected times; the rows that are charge states of one
molecule (the species tables' molecule column, or the same neutral mass
co-eluting at charges one apart) become one molecule. Writes:
  DIR/rt_alignment.tsv   per run: each species' observed and corrected time
  DIR/targets.tsv        per run: every row of the study as a target of
                         vexilor --extract, in that run's own times
  --rows                 the study's rows: molecule, m/z, charge, tag,
                         window, and each run's species in it
"""

import argparse
import math
import os
import statistics
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402

ANCHOR_WINDOW_S = 300.0
# A curve needs anchors along the gradient; below this only a shift.
MIN_ANCHORS_FOR_CURVE = 6
# Anchors whose difference lies further than this from the running median
# (and than 4 median absolute deviations) are taken as wrong.
OUTLIER_FLOOR_S = 15.0
# Added before and after a row's elution for its targets: at least this
# many seconds (the corrected times of different runs scatter by a few),
# and at least the elution's own width, since a group spans only the scans
# where its pattern was found, the peak's upper part (an extracted area
# misses its tails otherwise).
WINDOW_MARGIN_S = 10.0
ANCHOR_VERDICT = "tag"


class Alignment:
    """A monotone map from a run's observed times to the reference's."""

    def __init__(self, knots_x, knots_y, anchors):
        self.x = np.asarray(knots_x, dtype=float)
        self.y = np.asarray(knots_y, dtype=float)
        self.anchors = anchors  # (observed, reference, kept) of each anchor

    def corrected(self, t):
        if len(self.x) == 0:
            return float(t)
        if len(self.x) == 1 or t <= self.x[0]:
            return float(t + self.y[0] - self.x[0])
        if t >= self.x[-1]:
            return float(t + self.y[-1] - self.x[-1])
        return float(np.interp(t, self.x, self.y))

    def observed(self, r):
        """The inverse: the run's time that corrects to reference time r."""
        if len(self.x) == 0:
            return float(r)
        if len(self.x) == 1 or r <= self.y[0]:
            return float(r - self.y[0] + self.x[0])
        if r >= self.y[-1]:
            return float(r - self.y[-1] + self.x[-1])
        # y is non-decreasing; on a flat stretch take its middle.
        lo = np.searchsorted(self.y, r, side="left")
        hi = np.searchsorted(self.y, r, side="right")
        if lo < hi:
            return float((self.x[lo] + self.x[hi - 1]) / 2)
        return float(np.interp(r, self.y, self.x))


IDENTITY = Alignment([], [], [])


def pool_adjacent_violators(y):
    """The non-decreasing sequence closest to y in least squares."""
    blocks = []  # [mean, count]
    for v in y:
        blocks.append([float(v), 1])
        while len(blocks) > 1 and blocks[-2][0] > blocks[-1][0]:
            m2, n2 = blocks.pop()
            m1, n1 = blocks.pop()
            blocks.append([(m1 * n1 + m2 * n2) / (n1 + n2), n1 + n2])
    out = []
    for m, n in blocks:
        out += [m] * n
    return np.array(out)


def fit_alignment(pairs):
    """The correction of one run from its anchors: (observed, reference)."""
    if not pairs:
        return IDENTITY
    pairs = sorted(pairs)
    x = np.array([p[0] for p in pairs])
    d = np.array([p[1] - p[0] for p in pairs])
    n = len(x)
    if n < MIN_ANCHORS_FOR_CURVE:
        shift = float(np.median(d))
        return Alignment([0.0], [shift], [(px, py, True) for px, py in pairs])
    half = max(2, n // 10)
    running = np.array([np.median(d[max(0, i - half): i + half + 1]) for i in range(n)])
    residual = np.abs(d - running)
    mad = float(np.median(residual))
    kept = residual <= max(OUTLIER_FLOOR_S, 4 * 1.4826 * mad)
    xk, dk = x[kept], d[kept]
    # A local linear smooth (tricube weights over the nearest fifth of the
    # anchors, at least 5) at a grid along the anchors' span.
    span = max(5, int(math.ceil(0.2 * len(xk))))
    grid = np.linspace(xk[0], xk[-1], 60) if xk[-1] > xk[0] else np.array([xk[0]])
    smooth = []
    for g in grid:
        dist = np.abs(xk - g)
        h = np.sort(dist)[min(span, len(xk)) - 1] * 1.0001 + 1e-9
        w = np.clip(1 - (dist / h) ** 3, 0, None) ** 3
        sw = w.sum()
        mx = (w * xk).sum() / sw
        md = (w * dk).sum() / sw
        vx = (w * (xk - mx) ** 2).sum()
        slope = (w * (xk - mx) * (dk - md)).sum() / vx if vx > 0 else 0.0
        smooth.append(md + slope * (g - mx))
    corrected = pool_adjacent_violators(grid + np.array(smooth))
    anchors = [(float(a), float(a + b), bool(k)) for a, b, k in zip(x, d, kept)]
    return Alignment(grid, corrected, anchors)


def anchor_rows(tables, mz_tolerance):
    """The unambiguous rows of the first join of the species with verdict
    tag, each as {run index: Species}."""
    candidates = [[s for s in table if s.verdict == ANCHOR_VERDICT] for table in tables]
    rows = across_runs.join_species(candidates, mz_tolerance, ANCHOR_WINDOW_S)
    kept = []
    for row in rows:
        if len(row.members) < 2:
            continue
        ambiguous = False
        for run, s in row.members.items():
            rivals = [c for c in candidates[run] if c is not s and c.charge == s.charge and c.tag == s.tag
                      and abs(c.mz - row.mz) <= mz_tolerance + across_runs.SLACK
                      and abs(c.rt - row.rt) <= ANCHOR_WINDOW_S + across_runs.SLACK]
            if rivals:
                ambiguous = True
                break
        if not ambiguous:
            kept.append(dict(row.members))
    return kept


def align(tables, mz_tolerance):
    """The reference run's index and each run's Alignment (None for no runs)."""
    anchors = anchor_rows(tables, mz_tolerance)
    if not tables:
        return None, [], []
    counts = [sum(1 for a in anchors if i in a) for i in range(len(tables))]
    reference = max(range(len(tables)), key=lambda i: (counts[i], -i))
    alignments = []
    for i in range(len(tables)):
        if i == reference:
            alignments.append(IDENTITY)
            continue
        pairs = [(a[i].rt, a[reference].rt) for a in anchors if i in a and reference in a]
        alignments.append(fit_alignment(pairs))
    return reference, alignments, anchors


class Molecules:
    """Union-find over the rows."""

    def __init__(self, n):
        self.parent = list(range(n))

    def find(self, i):
        while self.parent[i] != i:
            self.parent[i] = self.parent[self.parent[i]]
            i = self.parent[i]
        return i

    def union(self, a, b):
        a, b = self.find(a), self.find(b)
        if a != b:
            self.parent[max(a, b)] = min(a, b)


def molecules_of(rows, mz_tolerance, rt_window):
    """A molecule number (1, 2, ... by first row) for each row: rows whose
    species share a run's molecule, or of neutral masses within the
    tolerance at charges one apart, co-eluting within the window."""
    m = Molecules(len(rows))
    by_molecule = {}
    for i, row in enumerate(rows):
        for run, s in row.members.items():
            if s.molecule is not None:
                by_molecule.setdefault((run, s.molecule), []).append(i)
    for members in by_molecule.values():
        for j in members[1:]:
            m.union(members[0], j)
    for i, a in enumerate(rows):
        for j in range(i + 1, len(rows)):
            b = rows[j]
            if abs(a.charge - b.charge) != 1 or a.tag != b.tag:
                continue
            mass_a = a.charge * (a.mz - across_runs.PROTON)
            mass_b = b.charge * (b.mz - across_runs.PROTON)
            if (abs(mass_a - mass_b) <= max(a.charge, b.charge) * mz_tolerance
                    and abs(a.rt - b.rt) <= rt_window + across_runs.SLACK):
                m.union(i, j)
    numbers = {}
    return [numbers.setdefault(m.find(i), len(numbers) + 1) for i in range(len(rows))]


def row_window(row):
    """A row's elution in reference time (its members' times are corrected
    already), with the margin: the median of its members' starts and ends,
    so that one run's group drawn out by a neighbour does not widen every
    run's window (and take in that neighbour's signal)."""
    first = statistics.median(s.rt_first for s in row.members.values())
    last = statistics.median(s.rt_last for s in row.members.values())
    margin = max(WINDOW_MARGIN_S, last - first)
    return first - margin, last + margin


def build(tables, mz_tolerance, rt_window):
    """Everything the outputs are written from."""
    reference, alignments, anchors = align(tables, mz_tolerance)
    corrected = [[s.retimed(alignments[run].corrected) for s in table]
                 for run, table in enumerate(tables)]
    rows = across_runs.join_species(corrected, mz_tolerance, rt_window)
    molecules = molecules_of(rows, mz_tolerance, rt_window)
    # An anchor row of the first join is an anchor molecule when its
    # species all landed in one row of the second.
    anchor_keys = [{(run, id(s.source)) for run, s in a.items()} for a in anchors]
    row_keys = [{(run, id(s.source)) for run, s in row.members.items()} for row in rows]
    anchor_molecules = set()
    for keys in anchor_keys:
        for i, rk in enumerate(row_keys):
            if keys <= rk:
                anchor_molecules.add(molecules[i])
    windows = [row_window(row) for row in rows]
    return reference, alignments, rows, molecules, windows, anchor_molecules


def alignment_text(table, alignment):
    lines = ["observed_s\tcorrected_s\tanchor"]
    anchored = {round(a[0], 6): a for a in alignment.anchors}
    for s in sorted(table, key=lambda s: (s.rt, s.mz)):
        a = anchored.get(round(s.rt, 6))
        lines.append("%.3f\t%.3f\t%s" % (s.rt, alignment.corrected(s.rt),
                                         "" if a is None else ("yes" if a[2] else "dropped")))
    return "\n".join(lines) + "\n"


def targets_text(rows, windows, alignment):
    """The rows as targets in the run's own times: the window, and rt_s
    where the row's species are expected to peak, so that the extraction
    takes the peak nearest it rather than a taller neighbour's."""
    lines = ["id\tmz\tcharge\trt_start_s\trt_end_s\ttag\trt_s"]
    for i, (row, (first, last)) in enumerate(zip(rows, windows), 1):
        lines.append("r%d\t%.6f\t%d\t%.3f\t%.3f\t%s\t%.3f" % (
            i, row.mz, row.charge, alignment.observed(first), alignment.observed(last), row.tag,
            alignment.observed(row.rt)))
    return "\n".join(lines) + "\n"


def rows_text(rows, molecules, windows, anchor_molecules, names):
    header = ["row", "molecule", "mz", "charge", "tag", "rt_s", "rt_start_s", "rt_end_s", "anchor"]
    header += [name + "_rank" for name in names]
    lines = ["\t".join(header)]
    for i, (row, molecule, (first, last)) in enumerate(zip(rows, molecules, windows), 1):
        fields = ["r%d" % i, str(molecule), "%.6f" % row.mz, str(row.charge), row.tag, "%.3f" % row.rt,
                  "%.3f" % first, "%.3f" % last, "yes" if molecule in anchor_molecules else "no"]
        fields += [row.members[r].rank if r in row.members else "" for r in range(len(names))]
        lines.append("\t".join(fields))
    return "\n".join(lines) + "\n"


def read_located_species(run, index):
    """The run's species, each at the apex its extraction found (at the
    time of its group's best match where there is none)."""
    species = across_runs.read_species(run.species_path, index)
    try:
        apex = {r["id"]: r["apex_rt_s"] for r in across_runs.read_extracted_rows(run.apex_path)}
    except across_runs.TableError as e:
        print("%s: no apex times (%s); the groups' own times are used" % (run.name, e))
        return species
    for s in species:
        text = apex.get(s.rank, "")
        if text:
            t = float(text)
            if math.isfinite(t):
                s.rt = t
    return species


def summary_text(good, reference, alignments):
    lines = ["sample\treference\tanchors\tdropped\tcorrection"]
    for i, (run, alignment) in enumerate(zip(good, alignments)):
        kept = sum(1 for a in alignment.anchors if a[2])
        kind = ("none" if i == reference or not alignment.anchors else
                "shift" if len(alignment.x) == 1 else "curve")
        lines.append("%s\t%s\t%d\t%d\t%s" % (run.name, "yes" if i == reference else "no", kept,
                                              len(alignment.anchors) - kept, kind))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    across_runs.add_tolerance_arguments(parser)
    parser.add_argument("--rows", required=True, help="the study's rows to write")
    parser.add_argument("--summary", required=True, help="the alignment summary to write: per run "
                                                         "whether it is the reference, its anchors")
    across_runs.add_run_arguments(parser)
    args = parser.parse_args(argv)
    tolerance = across_runs.checked_tolerance(parser, args)
    runs = across_runs.runs_from_arguments(parser, args)
    good, tables = [], []
    for run in runs:
        if across_runs.run_failure(run) is None:
            try:
                tables.append(read_located_species(run, len(good)))
                good.append(run)
            except across_runs.TableError:
                pass  # the cross-run step records the cause
    reference, alignments, rows, molecules, windows, anchor_molecules = build(tables, tolerance,
                                                                              args.rt_window)
    try:
        for run in runs:
            if run in good:
                i = good.index(run)
                across_runs.write_file(os.path.join(run.dir, "rt_alignment.tsv"),
                                       alignment_text(tables[i], alignments[i]))
                across_runs.write_file(os.path.join(run.dir, "targets.tsv"),
                                       targets_text(rows, windows, alignments[i]))
            else:
                # The run failed: nothing to align or extract.
                across_runs.write_file(os.path.join(run.dir, "rt_alignment.tsv"), "")
                across_runs.write_file(os.path.join(run.dir, "targets.tsv"), "")
        across_runs.write_file(args.rows, rows_text(rows, molecules, windows, anchor_molecules,
                                                    [r.name for r in good]))
        across_runs.write_file(args.summary, summary_text(good, reference, alignments))
    except OSError as e:
        parser.exit(1, "cannot write the alignment: %s\n" % e)
    for run, alignment in zip(good, alignments):
        kept = sum(1 for a in alignment.anchors if a[2])
        print("%s: %d anchors (%d dropped)%s" % (run.name, kept, len(alignment.anchors) - kept,
                                                 " reference" if run is good[reference] else ""))
    print("%d rows, %d molecules" % (len(rows), len(set(molecules))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
