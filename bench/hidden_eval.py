#!/usr/bin/env python3
"""What the second look finds: the tagged species of generated runs planted
under a taller co-eluting envelope (make_crowded_run --hidden N), judged
against the truth as trust_eval.py judges groups, as Markdown tables.

    hidden_eval.py [--runs DIR]... [RUN.mzXML]... [--charges 2-5] [--tolerance 0.025]
                   [--score-cut 45]

Each run needs RUN.truth.tsv and the RUN_species.tsv the program wrote
beside it. A hidden species is missed by the search when no group of the
search (`found_by` `search`) is true for it at any score. Reported: how
many of those the second look finds, with verdict `tag` or `likely` and at
any verdict, by mechanism (coincident, interleaved) and by how much taller
the envelope is; how many second-look rows are true, by verdict and in the
two bins of the second look's own calibration (score at least
--score-cut and mass_defect_shift at most --defect-cut, and the others); recall
by signal-to-noise before the second look and after.

Only Python's standard library.
"""

import argparse
import csv
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trust_eval as te  # noqa: E402

RATIO_BANDS = [("2-5", 2, 5), ("5-10", 5, 10), ("10-20", 10, 20.001)]
GOOD = ("tag", "likely")


def pct(a, b):
    return te.percent(a, b) + " (%d/%d)" % (a, b)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("files", nargs="*")
    p.add_argument("--runs", action="append", default=[])
    p.add_argument("--charges", default="2-5")
    p.add_argument("--tolerance", type=float, default=0.025)
    p.add_argument("--score-cut", type=float, default=45)
    p.add_argument("--defect-cut", type=float, default=-0.2,
                   help="the upper bin's highest mass_defect_shift (default -0.2)")
    p.add_argument("--control", help="a folder of the same runs made with --no-hidden-envelopes: what the search "
                   "finds of the hidden species where no envelope hides them")
    args = p.parse_args()
    lo, hi = args.charges.split("-")
    args.charge_low, args.charge_high = int(lo), int(hi)
    args.decoy_counts = None
    files = list(args.files)
    for d in args.runs:
        files += sorted(glob.glob(os.path.join(d, "*.mzXML")))
    if not files:
        p.error("no runs")

    hidden = []  # (run, ion, how, ratio, search_found, look_verdicts)
    look_rows = []  # (is_true, verdict, score)
    snr_before, snr_after, snr_all = {}, {}, {}
    for f in files:
        run = te.Run(f, args)
        base = f[: -len(".mzXML")]
        with open(base + ".truth.tsv", newline="") as t:
            rows = {int(r["id"]): r for r in csv.DictReader(t, delimiter="\t")}
        by_search, by_look = {}, {}
        for g in run.groups:
            how = g.get("found_by", "search")
            if how == "second_look":
                shift = te.number(g.get("mass_defect_shift"))
                upper = float(g["score"]) >= args.score_cut and shift is not None and shift <= args.defect_cut
                look_rows.append((g["is_true"] == "1", g.get("verdict", ""), upper))
            if g["is_true"] != "1":
                continue
            (by_look if how == "second_look" else by_search).setdefault(int(g["truth_id"]), set()).add(g.get("verdict", ""))
        for ion in run.searched:
            band = next((i for i in range(len(te.SNR_EDGES) - 1) if ion.snr < te.SNR_EDGES[i + 1]), len(te.SNR_EDGES) - 2)
            snr_all[band] = snr_all.get(band, 0) + 1
            if ion.id in by_search:
                snr_before[band] = snr_before.get(band, 0) + 1
            if ion.id in by_search or ion.id in by_look:
                snr_after[band] = snr_after.get(band, 0) + 1
            r = rows[ion.id]
            if not r.get("hidden_how"):
                continue
            ratio = (float(rows[int(r["hidden_by"])]["apex_intensity"]) / float(r["apex_intensity"])
                     if r.get("hidden_by") else 0)
            hidden.append((run.name, ion, r["hidden_how"], ratio, ion.id in by_search, by_look.get(ion.id, set())))

    missed = [h for h in hidden if not h[4]]
    print("%d runs, %d hidden tagged species of the searched charges planted, %d missed by the search.\n"
          % (len(files), len(hidden), len(missed)))
    if args.control:
        # The same tagged species, by run name and id, found by the search
        # on the run without their envelopes.
        found_alone = set()
        for f in files:
            c = os.path.join(args.control, os.path.basename(f))
            if not os.path.exists(c[: -len(".mzXML")] + "_species.tsv"):
                continue
            crun = te.Run(c, args)
            for g in crun.groups:
                if g["is_true"] == "1" and g.get("found_by", "search") == "search":
                    found_alone.add((crun.name, int(g["truth_id"])))
        findable = [h for h in missed if (h[0], h[1].id) in found_alone]
        print("Of those, %d are found by the search on the same run without their envelopes (the control); "
              "the second look finds %s of these, %s with verdict tag or likely.\n"
              % (len(findable), pct(sum(1 for h in findable if h[5]), len(findable)),
                 pct(sum(1 for h in findable if h[5] & set(GOOD)), len(findable))))
    rows = []
    for name, bands in (("all", [("all", 0, 1e9)]), ("coincident", RATIO_BANDS), ("interleaved", RATIO_BANDS)):
        for label, a, b in bands:
            sel = [h for h in missed if a <= h[3] < b and (name == "all" or h[2] == name)]
            good = sum(1 for h in sel if h[5] & set(GOOD))
            anyv = sum(1 for h in sel if h[5])
            rows.append([name, label, len(sel), pct(good, len(sel)), pct(anyv, len(sel))])
    print("Hidden species the search misses, found by the second look:\n")
    print(te.table(["mechanism", "envelope / tag", "missed", "tag or likely", "any verdict"], rows))

    rows = []
    for v in ("tag", "likely", "doubtful"):
        sel = [r for r in look_rows if r[1] == v]
        rows.append([v, len(sel), pct(sum(1 for r in sel if r[0]), len(sel))])
    sel = [r for r in look_rows if r[1] in GOOD]
    rows.append(["tag or likely", len(sel), pct(sum(1 for r in sel if r[0]), len(sel))])
    print("Second-look rows by verdict (true share):\n")
    print(te.table(["verdict", "rows", "true"], rows))

    rows = []
    for label, keep in (("the others", lambda u: not u),
                        ("score >= %g, mass_defect_shift <= %g" % (args.score_cut, args.defect_cut), lambda u: u)):
        sel = [r for r in look_rows if keep(r[2])]
        rows.append([label, len(sel), pct(sum(1 for r in sel if r[0]), len(sel))])
    print("Second-look rows in the calibration's two bins:\n")
    print(te.table(["bin", "rows", "true"], rows))

    rows = []
    for i in range(len(te.SNR_EDGES) - 1):
        n = snr_all.get(i, 0)
        rows.append(["%g-%g" % (te.SNR_EDGES[i], te.SNR_EDGES[i + 1]), n, te.percent(snr_before.get(i, 0), n),
                     te.percent(snr_after.get(i, 0), n)])
    print("Recall at any score by signal-to-noise, every tagged ion, before and after the second look:\n")
    print(te.table(["snr", "tagged ions", "search", "search + second look"], rows))


if __name__ == "__main__":
    main()
