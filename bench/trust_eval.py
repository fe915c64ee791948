#!/usr/bin/env python3
"""How far to trust a group: the groups of `_species.tsv` judged against
the truth of generated runs (bench/make_crowded_run), as Markdown tables.

    trust_eval.py [--vexilor PATH [--settings FILE] [--jobs N] [--threads N]]
                  [--runs DIR]... [RUN.mzXML]... [--features OUT.tsv]
                  [--decoy-counts SUFFIX] [--charges 2-5] [--tolerance 0.025]

Each run RUN.mzXML needs RUN.truth.tsv beside it and, unless --vexilor is
given (then the program analyses every run first, --jobs at a time, each
on --threads threads), the RUN_species.tsv the program wrote beside it.

A group is true when its charge is that of a planted tagged ion, its
mz_lightest lies within the tolerance (PatternMatching/fMaximumMassToChargeError)
of one of that ion's isotope peaks (nominal offsets -1 to +6) and its
rt_best_s lies inside the ion's elution. Recall counts the tagged ions of
the searched charges (each charge state of a molecule is an ion of its own).

A false group at score 20 or more is put down to, in this order: a
look-alike ion (a peak of one within the tolerance of the group's lightest
m/z, same charge, eluting while the group does); a tagged ion at another
charge or off its lattice; two untagged envelopes of the group's charge,
one with a peak at the group's m/z and another with a peak 2/z above it; one
such envelope alone; an untagged envelope of another charge; else noise.

Only Python's standard library.
"""

import argparse
import bisect
import concurrent.futures
import csv
import glob
import math
import os
import subprocess
import sys

NEUTRON = 1.0033548  # 13C - 12C: the spacing of nominal offsets below the lightest peak
BANDS = [(">100", 100, math.inf), ("80-100", 80, 100), ("60-80", 60, 80), ("40-60", 40, 60),
         ("20-40", 20, 40), ("0-20", 0, 20), ("<0", -math.inf, 0)]
SNR_EDGES = [0.5, 2, 5, 10, 20, 50, 100, 500]
CUTS = [20, 40, 60]
TAGGED = "tagged"
LOOKALIKES = ("chloride", "dichloride", "monobromide")


def band_of(score):
    for label, lo, hi in BANDS:
        if lo <= score < hi or (hi == math.inf and score >= lo):
            return label
    return "<0"


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def percent(part, whole):
    return "-" if whole == 0 else "%.0f %%" % (100.0 * part / whole)


class Ion:
    __slots__ = ("id", "kind", "charge", "mz", "peaks", "first", "last", "snr")

    def __init__(self, row):
        self.id = int(row["id"])
        self.kind = row["kind"]
        self.charge = int(row["charge"])
        self.mz = float(row["mz_lightest"])
        isotopes = [float(v) for v in row["isotope_mz"].split(",")]
        self.peaks = [isotopes[0] - NEUTRON / self.charge] + isotopes
        self.first = float(row["rt_first_s"])
        self.last = float(row["rt_last_s"])
        self.snr = float(row["snr"])


class Truth:
    """The planted ions of one run, indexed by charge and lightest m/z."""

    def __init__(self, path):
        with open(path, newline="") as f:
            self.ions = [Ion(row) for row in csv.DictReader(f, delimiter="\t")]
        self.by_charge = {}
        for ion in self.ions:
            self.by_charge.setdefault(ion.charge, []).append(ion)
        self.keys = {}
        for z, ions in self.by_charge.items():
            ions.sort(key=lambda i: i.mz)
            self.keys[z] = [i.mz for i in ions]

    def near(self, mz, charge, tol, t_first, t_last, kinds=None):
        """Ions of this charge with an isotope peak within tol of mz, eluting
        at some time in [t_first, t_last]."""
        ions = self.by_charge.get(charge)
        if not ions:
            return []
        keys = self.keys[charge]
        lo = bisect.bisect_left(keys, mz - 6.1 / charge - tol)
        hi = bisect.bisect_right(keys, mz + 1.1 / charge + tol)
        out = []
        for ion in ions[lo:hi]:
            if kinds is not None and ion.kind not in kinds:
                continue
            if ion.last < t_first or ion.first > t_last:
                continue
            if any(abs(p - mz) <= tol for p in ion.peaks):
                out.append(ion)
        return out

    def overlap_pairs(self, tol):
        """Untagged ions with another co-eluting untagged ion of their charge
        whose lightest peak lies within tol of theirs plus 2/z."""
        count = 0
        for z, ions in self.by_charge.items():
            keys = self.keys[z]
            for ion in ions:
                if ion.kind in LOOKALIKES or ion.kind == TAGGED:
                    continue
                target = ion.mz + 2.0 / z
                lo = bisect.bisect_left(keys, target - tol)
                hi = bisect.bisect_right(keys, target + tol)
                if any(o.kind not in LOOKALIKES and o.kind != TAGGED and o.last >= ion.first
                       and o.first <= ion.last for o in ions[lo:hi]):
                    count += 1
        return count


def read_tsv(path):
    with open(path, newline="") as f:
        reader = csv.DictReader(f, delimiter="\t")
        return reader.fieldnames or [], list(reader)


def judge(group, truth, tol):
    """(true tagged ion or None, kind of false group or '')."""
    z = int(group["charge"])
    mz = float(group["mz_lightest"])
    best = float(group["rt_best_s"])
    for ion in truth.near(mz, z, tol, best, best, kinds=(TAGGED,)):
        return ion, ""
    t0, t1 = float(group["rt_first_s"]), float(group["rt_last_s"])
    if truth.near(mz, z, tol, t0, t1, kinds=LOOKALIKES):
        return None, "lookalike"
    for other in truth.by_charge:
        if truth.near(mz, other, tol, t0, t1, kinds=(TAGGED,)):
            return None, "tagged_elsewhere"
    untagged = ("peptide", "metabolite", "background")
    here = truth.near(mz, z, tol, t0, t1, kinds=untagged)
    if here:
        ids = {i.id for i in here}
        above = truth.near(mz + 2.0 / z, z, tol, t0, t1, kinds=untagged)
        if any(i.id not in ids for i in above):
            return None, "two_envelopes"
        return None, "one_envelope"
    for other in truth.by_charge:
        if other != z and truth.near(mz, other, tol, t0, t1, kinds=untagged):
            return None, "other_charge_envelope"
    return None, "noise"


def analyse(vexilor, run, settings, threads):
    base = run[: -len(".mzXML")]
    command = [vexilor, "--threads", str(threads), run] + ([settings] if settings else [])
    with open(base + "_vexilor.log", "w") as log:
        status = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT).returncode
    return run, status


class Run:
    def __init__(self, path, args):
        self.path = path
        self.name = os.path.basename(path)[: -len(".mzXML")]
        base = path[: -len(".mzXML")]
        self.truth = Truth(base + ".truth.tsv")
        self.header, self.groups = read_tsv(base + "_species.tsv")
        self.searched = [i for i in self.truth.ions
                         if i.kind == TAGGED and args.charge_low <= i.charge <= args.charge_high]
        self.best = {}  # tagged ion id -> best score of its true groups
        self.best_verdict = {}  # tagged ion id -> verdicts of its true groups
        for g in self.groups:
            ion, kind = judge(g, self.truth, args.tolerance)
            g["score_value"] = float(g["score"])
            g["is_true"] = "1" if ion else "0"
            g["false_kind"] = kind
            g["truth_id"] = str(ion.id) if ion else ""
            if ion:
                self.best[ion.id] = max(self.best.get(ion.id, -math.inf), g["score_value"])
                self.best_verdict.setdefault(ion.id, set()).add(g.get("verdict", ""))
        self.decoys = None
        if args.decoy_counts:
            side = base + args.decoy_counts
            if os.path.exists(side):
                _, rows = read_tsv(side)
                k = next((number(r.get("patterns")) for r in rows if number(r.get("patterns"))), None)
                self.decoys = ([float(r["score"]) for r in rows if number(r.get("score")) is not None and r.get("counted", "yes") != "no"],
                               k or args.decoy_patterns)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out) + "\n"


def report(runs, args):
    groups = [g for r in runs for g in r.groups]
    searched = [(r, i) for r in runs for i in r.searched]
    n_planted = len(searched)
    print("%d runs, %d tagged ions of charge %d to %d planted, %d groups.\n"
          % (len(runs), n_planted, args.charge_low, args.charge_high, len(groups)))

    rows = []
    for r in runs:
        at = [g for g in r.groups if g["score_value"] >= 20]
        true_at = sum(g["is_true"] == "1" for g in at)
        found = sum(1 for i in r.searched if r.best.get(i.id, -math.inf) >= 20)
        untagged = sum(1 for i in r.truth.ions if i.kind not in LOOKALIKES and i.kind != TAGGED)
        rows.append([r.name, untagged, r.truth.overlap_pairs(args.tolerance), len(r.searched), len(r.groups),
                     len(at), true_at, percent(true_at, len(at)), percent(found, len(r.searched))])
    print("Per run (2/z pairs: untagged ions with a co-eluting untagged ion of their charge 2/z above, "
          "within the tolerance):\n")
    print(table(["run", "untagged ions", "2/z pairs", "tagged ions", "groups", "groups >= 20", "true",
                 "precision >= 20", "recall >= 20"], rows))

    rows = []
    found = 0
    for label, lo, hi in BANDS:
        inside = [g for g in groups if band_of(g["score_value"]) == label]
        true = sum(g["is_true"] == "1" for g in inside)
        found += sum(1 for r, i in searched if band_of(r.best.get(i.id, -math.inf)) == label
                     and i.id in r.best)
        rows.append([label, len(inside), true, percent(true, len(inside)), percent(found, n_planted)])
    print("By score band (recall from the top band down):\n")
    print(table(["score band", "groups", "true", "precision", "recall"], rows))

    at = [g for g in groups if g["score_value"] >= 20]
    true_at = sum(g["is_true"] == "1" for g in at)
    found_at = sum(1 for r, i in searched if r.best.get(i.id, -math.inf) >= 20)
    print("Score 20 or more: %d groups, %d true (%s), finding %s of the tagged ions.\n"
          % (len(at), true_at, percent(true_at, len(at)), percent(found_at, n_planted)))

    if any("verdict" in r.header for r in runs):
        rows = []
        for label, accepted in (("tag", {"tag"}), ("likely", {"likely"}), ("tag + likely", {"tag", "likely"}),
                                ("doubtful", {"doubtful"})):
            inside = [g for g in groups if g.get("verdict", "") in accepted]
            true = sum(g["is_true"] == "1" for g in inside)
            found = sum(1 for r, i in searched if r.best_verdict.get(i.id, set()) & accepted)
            rows.append([label, len(inside), true, percent(true, len(inside)), percent(found, n_planted)])
        print("By verdict:\n")
        print(table(["verdict", "groups", "true", "precision", "recall"], rows))

    rows = []
    edges = [0.0] + SNR_EDGES + [math.inf]
    for lo, hi in zip(edges, edges[1:]):
        inside = [(r, i) for r, i in searched if lo <= i.snr < hi]
        if not inside and (lo == 0 or hi == math.inf):
            continue
        at20 = sum(1 for r, i in inside if r.best.get(i.id, -math.inf) >= 20)
        anyscore = sum(1 for r, i in inside if i.id in r.best)
        label = ("below %g" % hi) if lo == 0 else ("%g and above" % lo) if hi == math.inf else "%g to %g" % (lo, hi)
        rows.append([label, len(inside), percent(at20, len(inside)), percent(anyscore, len(inside))])
    print("Recall by signal-to-noise (apex of the largest centroid over the mean noise-peak intensity):\n")
    print(table(["signal-to-noise", "tagged ions", "found at 20 or more", "found at any score"], rows))

    has_q = any(number(g.get("decoy_q")) is not None for g in groups)
    has_side = any(r.decoys is not None for r in runs)
    if has_q or has_side:
        print("Decoy estimate against the truth, at cuts on `score`. True: the false fraction of the groups at "
              "or above the cut. decoy_q: that of the lowest-scoring group at or above the cut (the q-values "
              "are cut on the discriminant, not the score, so this is the nearest reading). Side file: "
              "(D/k + 1) / T, D the decoy groups and T the groups at or above the cut, k the decoy patterns.\n")
        rows = []
        pooled = {c: [0, 0, 0.0, 0.0, 0] for c in CUTS}  # groups, false, sum q * n, sum side * n, runs with q
        for r in runs + [None]:
            cells = [r.name if r else "pooled"]
            for c in CUTS:
                if r is None:
                    n, false, sq, ss, nq = pooled[c]
                    cells += [n, percent(false, n), percent(sq, n) if nq else "-", percent(ss, n) if has_side else "-"]
                    continue
                at = [g for g in r.groups if g["score_value"] >= c]
                false = sum(g["is_true"] == "0" for g in at)
                q = None
                if at:
                    q = number(min(at, key=lambda g: g["score_value"]).get("decoy_q"))
                side = None
                if r.decoys is not None and at:
                    scores, k = r.decoys
                    side = min(1.0, (sum(s >= c for s in scores) / k + 1) / len(at))
                p = pooled[c]
                p[0] += len(at)
                p[1] += false
                if q is not None:
                    p[2] += q * len(at)
                    p[4] += 1
                if side is not None:
                    p[3] += side * len(at)
                cells += [len(at), percent(false, len(at)), "-" if q is None else "%.0f %%" % (100 * q),
                          "-" if side is None else "%.0f %%" % (100 * side)]
            rows.append(cells)
        header = ["run"]
        for c in CUTS:
            header += [">= %d" % c, "false", "decoy_q", "side file"]
        print(table(header, rows))

    conf = [(number(g.get("confidence")), g["is_true"] == "1") for g in groups]
    conf = [(c, t) for c, t in conf if c is not None]
    if conf:
        rows = []
        for b in range(5):
            lo, hi = b / 5, (b + 1) / 5
            inside = [(c, t) for c, t in conf if lo <= c < hi or (b == 4 and c >= 1)]
            mean = sum(c for c, _ in inside) / len(inside) if inside else 0
            true = sum(t for _, t in inside)
            rows.append(["%.1f to %.1f" % (lo, hi), len(inside), "%.3f" % mean if inside else "-",
                         percent(true, len(inside))])
        print("Calibration of `confidence`:\n")
        print(table(["confidence", "groups", "mean confidence", "true"], rows))

    false_at = [g for g in groups if g["score_value"] >= 20 and g["is_true"] == "0"]
    kinds = ["two_envelopes", "one_envelope", "lookalike", "tagged_elsewhere", "other_charge_envelope", "noise"]
    rows = []
    for label, lo, hi in BANDS[:5]:
        inside = [g for g in false_at if band_of(g["score_value"]) == label]
        rows.append([label, len(inside)] + [sum(g["false_kind"] == k for g in inside) for k in kinds])
    rows.append(["all >= 20", len(false_at)] + [sum(g["false_kind"] == k for g in false_at) for k in kinds])
    print("What the false groups at score 20 or more lie on:\n")
    print(table(["score band", "false", "two untagged envelopes 2/z apart", "one untagged envelope",
                 "look-alike", "tagged ion, other charge or offset", "envelope of another charge", "noise"], rows))


def write_features(runs, path):
    header = []
    for r in runs:
        for name in r.header:
            if name not in header:
                header.append(name)
    extra = ["run", "is_true", "false_kind", "truth_id"]
    with open(path, "w", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(extra + header)
        for r in runs:
            for g in r.groups:
                w.writerow([r.name, g["is_true"], g["false_kind"], g["truth_id"]] + [g.get(h, "") for h in header])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("files", nargs="*", help="run files (.mzXML)")
    p.add_argument("--runs", action="append", default=[], help="a folder: every .mzXML in it")
    p.add_argument("--vexilor", help="analyse every run with this program first")
    p.add_argument("--settings", help="settings file for the analyses")
    p.add_argument("--jobs", type=int, default=4, help="analyses at once (at most 6)")
    p.add_argument("--threads", type=int, default=2, help="--threads of each analysis")
    p.add_argument("--features", help="write every group with is_true and false_kind here")
    p.add_argument("--decoy-counts", help="suffix of a side file per run (RUN + SUFFIX) with the decoy groups' "
                   "`score` (one row each) and the decoy pattern count in `patterns`")
    p.add_argument("--decoy-patterns", type=float, default=1, help="k when the side file lacks `patterns`")
    p.add_argument("--charges", default="2-5", help="searched charges, for recall (default 2-5)")
    p.add_argument("--tolerance", type=float, default=0.025, help="m/z tolerance (default 0.025)")
    args = p.parse_args()
    try:
        lo, hi = args.charges.split("-")
        args.charge_low, args.charge_high = int(lo), int(hi)
    except ValueError:
        p.error("--charges takes LOW-HIGH")
    files = list(args.files)
    for d in args.runs:
        files += sorted(glob.glob(os.path.join(d, "*.mzXML")))
    if not files:
        p.error("no runs")
    if args.vexilor:
        jobs = max(1, min(args.jobs, 6))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for run, status in pool.map(lambda f: analyse(args.vexilor, f, args.settings, args.threads), files):
                if status != 0:
                    sys.exit("%s: the analysis ended with status %d" % (run, status))
    runs = [Run(f, args) for f in files]
    report(runs, args)
    if args.features:
        write_features(runs, args.features)


if __name__ == "__main__":
    main()
