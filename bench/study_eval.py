#!/usr/bin/env python3
"""Measures the many-runs workflow on a study from bench/make_study.py,
after `snakemake --cores N` has run in its folder:

  - alignment: each planted tagged molecule's species in every run, their
    corrected times against the planted apex in the reference run;
  - rows: the share of planted species (charge states detected in at least
    two runs) whose detections all land in one row of the cross-run join,
    with the alignment and without it (the same join on the runs' own
    times);
  - areas: each cell's quantity (the extracted table's area_peak, as the
    workflow takes it) against the planted area (the planted ion's
    centroids at the extracted isotope peak, integrated over what of its
    elution lies inside the run's time), for detected and for filled
    cells, and against `vexilor --extract` on the run with the molecule's
    own planted window (its area_strongest there, and its area_peak).

    bench/study_eval.py --vexilor build-rel/driver/vexilor STUDY_DIR
        [--full-run SAMPLE FULL.mzXML]

--full-run names the same generated run as SAMPLE without its molecules
below detection (make_crowded_run with SAMPLE's arguments and --dropout 0):
then the filled cells of SAMPLE are held to `vexilor --extract` of the
same targets on it, the dropped molecules' areas scaled by their planted
amounts' ratio.

--cells OUT.tsv writes every measured cell: its ratios, its window and the
planted elution, the share of that elution inside the window
(in_window), the planted area of other ions' peaks within the tolerance
in the window over its own (interference) and its apex at the extracted
peak over the generator's detection limit (apex_over_limit), so that a
miss can be put down to its cause.
"""

import argparse
import csv
import math
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "workflow", "scripts"))
import across_runs  # noqa: E402
import align_runs  # noqa: E402

TOLERANCE = 0.025  # the built-in m/z tolerance
RT_WINDOW = 60.0
DETECTION_LIMIT = 5000.0  # the generator's
AREA = across_runs.AREA_COLUMN  # the workflow's quantity (--area-column)
# sqrt(pi / 2) / 1.17741: the area of a two-sided Gaussian over its
# height times its full width at half maximum.
AREA_PER_FWHM = math.sqrt(math.pi / 2) / 1.17741


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def planted_area(ion, offset):
    shares = [float(v) for v in ion["offset_shares"].split(",")]
    share = shares[offset] if offset < len(shares) else 0.0
    return float(ion["apex_intensity"]) * share * AREA_PER_FWHM * float(ion["fwhm_s"])


def elution_share(ion, start, end):
    """The share of a planted ion's elution (a half Gaussian on each side
    of its apex) that lies between start and end."""
    apex, first, last = (float(ion[k]) for k in ("rt_apex_s", "rt_first_s", "rt_last_s"))
    total = float(ion["fwhm_s"]) / 1.17741  # the two sides' sigmas
    lead = total * (apex - first) / max(last - first, 1e-9)
    trail = total - lead

    def below(t):  # the area before t, over sqrt(pi / 2) times the height
        if t < apex:
            return lead * (1 - math.erf((apex - t) / (lead * math.sqrt(2))))
        return lead + trail * math.erf((t - apex) / (trail * math.sqrt(2)))
    return max(0.0, below(end) - below(start)) / total if total > 0 else 0.0


class OtherIons:
    """A run's planted ions by the m/z of their isotope peaks, to find what
    else falls in a cell's ion chromatogram."""

    def __init__(self, truth):
        self.bins = {}
        for ion in truth:
            shares = [float(v) for v in ion["offset_shares"].split(",")]
            for k, mz in enumerate(ion["isotope_mz"].split(",")):
                if k < len(shares) and shares[k] > 0:
                    self.bins.setdefault(int(float(mz) / TOLERANCE), []).append((float(mz), k, ion))

    def area_in(self, mz, start, end, but):
        """The planted area of the other ions' peaks within the tolerance of
        mz inside [start, end]."""
        area = 0.0
        key = int(mz / TOLERANCE)
        for k in (key - 1, key, key + 1):
            for peak_mz, offset, ion in self.bins.get(k, ()):
                if ion["id"] != but and abs(peak_mz - mz) <= TOLERANCE:
                    area += planted_area(ion, offset) * elution_share(ion, start, end)
        return area


def run_span(path):
    """The run's first and last scan times, from its msRun element."""
    with open(path, "rb") as f:
        head = f.read(4096).decode("latin-1")
    return tuple(float(re.search(r'\b%s="PT([0-9.eE+-]+)S"' % name, head).group(1))
                 for name in ("startTime", "endTime"))


def snr_band(snr):
    return "3-10" if snr < 10 else "10-30" if snr < 30 else "30 and more"


def match_species(table, truth):
    """Planted tagged ion id -> the run's species standing for it."""
    found = {}
    for s in table:
        for ion in truth:
            if (int(ion["charge"]) == s.charge and abs(float(ion["mz_lightest"]) - s.mz) <= TOLERANCE
                    and float(ion["rt_first_s"]) <= s.rt <= float(ion["rt_last_s"])):
                if ion["id"] not in found or s.score > found[ion["id"]].score:
                    found[ion["id"]] = s
                break
    return found


def one_row_share(rows, matched):
    """Of the planted ions detected in two runs or more, the share whose
    detections all lie in one row."""
    row_of = {}
    for i, row in enumerate(rows):
        for run, s in row.members.items():
            row_of[(run, id(s.source))] = i
    cases = ok = 0
    ids = set().union(*[set(m) for m in matched]) if matched else set()
    for ion in ids:
        where = {row_of[(run, id(m[ion]))] for run, m in enumerate(matched) if ion in m}
        if sum(1 for m in matched if ion in m) < 2:
            continue
        cases += 1
        ok += len(where) == 1
    return ok, cases


def share_within(values, limit=0.2):
    good = sum(1 for v in values if abs(v - 1) <= limit)
    return "%d of %d (%.1f %%) within %d %%, median ratio %.3f" % (
        good, len(values), 100.0 * good / max(len(values), 1), 100 * limit,
        statistics.median(values) if values else float("nan"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vexilor", required=True)
    parser.add_argument("--full-run", nargs=2, metavar=("SAMPLE", "FULL_RUN"))
    parser.add_argument("--area-column", default=across_runs.AREA_COLUMN,
                        help="the extracted tables' column taken as a cell's quantity (default %(default)s; "
                        "area_strongest measures results of a workflow that took it)")
    parser.add_argument("--cells", metavar="OUT.tsv",
                        help="writes every measured cell with what can make it miss")
    parser.add_argument("study")
    args = parser.parse_args()
    global AREA
    AREA = args.area_column
    d = args.study
    sheet = [r for r in read(os.path.join(d, "samples.tsv")) if r["group"] != "blank"]
    names = [r["sample"] for r in sheet]
    tables, truths = [], []
    for i, r in enumerate(sheet):
        run = across_runs.RunArg([r["sample"], r["group"], r["path"], os.path.join(d, "results", r["sample"])])
        tables.append(align_runs.read_located_species(run, i))
        truths.append([ion for ion in read(os.path.join(d, "runs", r["sample"] + ".truth.tsv"))
                       if ion["kind"] == "tagged"])
    matched = [match_species(t, tr) for t, tr in zip(tables, truths)]
    planted = {ion["id"] for ion in truths[0]}
    print("planted tagged species (charge states): %d; detected per run: %s"
          % (len(planted), ", ".join("%s %d" % (n, len(m)) for n, m in zip(names, matched))))

    # Alignment error against the reference run's planted apex.
    reference, alignments, _ = align_runs.align(tables, TOLERANCE)
    ref_time = {ion["id"]: float(ion["rt_apex_s"]) for ion in truths[reference]}
    for run, name in enumerate(names):
        own = {ion["id"]: float(ion["rt_apex_s"]) for ion in truths[run]}
        err_raw = [abs(own[i] - ref_time[i]) for i in own]
        err = [abs(alignments[run].corrected(own[i]) - ref_time[i]) for i in own]
        print("%s: planted apex vs the reference run's, median / 95th percentile: %.1f / %.1f s "
              "unaligned, %.1f / %.1f s aligned" % (
                  name, statistics.median(err_raw), sorted(err_raw)[int(0.95 * len(err_raw))],
                  statistics.median(err), sorted(err)[int(0.95 * len(err))]))

    # One row per planted species, with and without the alignment.
    for label, use in (("with alignment", True), ("without alignment", False)):
        if use:
            built = align_runs.build(tables, TOLERANCE, RT_WINDOW)
            rows = built[2]
        else:
            rows = across_runs.join_species(tables, TOLERANCE, RT_WINDOW)
        ok, cases = one_row_share(rows, matched)
        print("%s: %d of %d planted species detected in two runs or more lie in one row (%.1f %%)"
              % (label, ok, cases, 100.0 * ok / max(cases, 1)))

    # Areas: the workflow's cells against the planted areas and against
    # --extract on the planted window.
    study_rows = read(os.path.join(d, "results", "study_rows.tsv"))
    cell_lines = ["run\tion\trow\tfilled\tsnr\tover_planted\tover_extract\twindow_start_s\twindow_end_s"
                  "\tplanted_first_s\tplanted_last_s\tin_window\tinterference\tapex_over_limit"]
    detected_ratio, filled_ratio, detected_vs_extract, filled_vs_extract = [], [], [], []
    detected_vs_own, filled_vs_own = [], []
    by_snr = {}
    for run, name in enumerate(names):
        extracted = {r["id"]: r for r in read(os.path.join(d, "results", name, name + "_extracted.tsv"))}
        span = run_span(os.path.join(d, "runs", name + ".mzXML"))
        windows = {r["id"]: (float(r["rt_start_s"]), float(r["rt_end_s"]))
                   for r in read(os.path.join(d, "results", name, "targets.tsv"))}
        others = OtherIons(read(os.path.join(d, "runs", name + ".truth.tsv"))) if args.cells else None
        targets = ["id\tmz\tcharge\trt_start_s\trt_end_s\ttag"]
        cells = []
        for ion in truths[run]:
            mz, z = float(ion["mz_lightest"]), int(ion["charge"])
            ref_t = ref_time[ion["id"]]
            row = min((r for r in study_rows if int(r["charge"]) == z
                       and abs(float(r["mz"]) - mz) <= TOLERANCE),
                      key=lambda r: abs(float(r["rt_s"]) - ref_t), default=None)
            if row is None or abs(float(row["rt_s"]) - ref_t) > RT_WINDOW:
                continue
            x = extracted[row["row"]]
            offset = int(round((float(x["mz_strongest"]) - mz) * z))
            # What of it eluted while the run was recording.
            truth_area = planted_area(ion, offset) * elution_share(ion, *span)
            if truth_area <= 0 or float(ion["snr"]) < 3:
                continue
            ratio = float(x[AREA]) / truth_area
            filled = not row[name + "_rank"]
            (filled_ratio if filled else detected_ratio).append(ratio)
            by_snr.setdefault((filled, snr_band(float(ion["snr"]))), []).append(ratio)
            targets.append("%s\t%s\t%d\t%s\t%s\tDibromide" % (ion["id"], ion["mz_lightest"], z,
                                                            ion["rt_first_s"], ion["rt_last_s"]))
            cells.append((ion["id"], float(x[AREA]), filled, row["row"], truth_area, offset, ion))
        out = os.path.join(d, "eval", name)
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "planted.tsv"), "w") as f:
            f.write("\n".join(targets) + "\n")
        subprocess.run([args.vexilor, "-o", out, "--extract", os.path.join(out, "planted.tsv"),
                        os.path.join(d, "runs", name + ".mzXML")], check=True, capture_output=True)
        own_rows = {r["id"]: r for r in read(os.path.join(out, name + "_extracted.tsv"))}
        own = {i: float(r["area_strongest"]) for i, r in own_rows.items()}
        for ion_id, area, filled, row_id, truth_area, offset, ion in cells:
            if own[ion_id] > 0:
                (filled_vs_extract if filled else detected_vs_extract).append(area / own[ion_id])
            if float(own_rows[ion_id][AREA]) > 0:
                (filled_vs_own if filled else detected_vs_own).append(area / float(own_rows[ion_id][AREA]))
            if args.cells:
                start, end = windows[row_id]
                mz = float(ion["mz_lightest"]) + offset / int(ion["charge"])
                cell_lines.append("%s\t%s\t%s\t%s\t%s\t%.4f\t%s\t%.1f\t%.1f\t%s\t%s\t%.4f\t%.4f\t%.3g" % (
                    name, ion_id, row_id, "yes" if filled else "no", ion["snr"], area / truth_area,
                    "%.4f" % (area / own[ion_id]) if own[ion_id] > 0 else "", start, end, ion["rt_first_s"],
                    ion["rt_last_s"], elution_share(ion, start, end),
                    others.area_in(mz, start, end, ion_id) / truth_area,
                    float(ion["apex_intensity"]) * float(ion["offset_shares"].split(",")[offset])
                    / DETECTION_LIMIT))
    if args.cells:
        with open(args.cells, "w") as f:
            f.write("\n".join(cell_lines) + "\n")
    print("areas of planted species of signal-to-noise 3 or more, the workflow's over the planted:")
    print("  detected cells: " + share_within(detected_ratio))
    print("  filled cells:   " + share_within(filled_ratio))
    for (filled, band), ratios in sorted(by_snr.items()):
        print("    %s, signal-to-noise %s: %s" % ("filled" if filled else "detected", band, share_within(ratios)))
    print("the workflow's over --extract's area_strongest on the planted window of the same run:")
    print("  detected cells: " + share_within(detected_vs_extract))
    print("  filled cells:   " + share_within(filled_vs_extract))
    print("the workflow's over --extract's %s on the planted window of the same run:" % AREA)
    print("  detected cells: " + share_within(detected_vs_own))
    print("  filled cells:   " + share_within(filled_vs_own))
    if args.full_run:
        full_run_comparison(args, study_rows)


def full_run_comparison(args, study_rows):
    name, full = args.full_run
    d = args.study
    out = os.path.join(d, "eval", name + "_full")
    os.makedirs(out, exist_ok=True)
    subprocess.run([args.vexilor, "-o", out, "--extract", os.path.join(d, "results", name, "targets.tsv"), full],
                   check=True, capture_output=True)
    base = os.path.basename(full)[: -len(".mzXML")]
    full_rows = {r["id"]: r for r in read(os.path.join(out, base + "_extracted.tsv"))}
    area = {r["id"]: float(r[AREA]) for r in read(os.path.join(d, "results", name, name + "_extracted.tsv"))}
    for column in sorted({"area_strongest", AREA}):
        full_area = {i: float(r[column]) for i, r in full_rows.items()}
        compare_full(name, column, full_area, area, study_rows, d, full)


def compare_full(name, column, full_area, area, study_rows, d, full):
    planted = {r["id"]: r for r in read(os.path.join(d, "runs", name + ".truth.tsv")) if r["kind"] == "tagged"}
    complete = {r["id"]: r for r in read(full[: -len(".mzXML")] + ".truth.tsv") if r["kind"] == "tagged"}
    dropped, kept = [], []
    for ion_id, ion in planted.items():
        scale = float(ion["apex_intensity"]) / float(complete[ion_id]["apex_intensity"])
        mz, z, t = float(ion["mz_lightest"]), int(ion["charge"]), float(ion["rt_apex_s"])
        rows = [r for r in study_rows if int(r["charge"]) == z and abs(float(r["mz"]) - mz) <= TOLERANCE]
        if not rows:
            continue
        row = min(rows, key=lambda r: abs(float(r["rt_s"]) - t))
        if row[name + "_rank"] or float(complete[ion_id]["snr"]) < 3 or full_area[row["row"]] <= 0:
            continue  # detected in the run, or too weak in the full one
        (dropped if scale < 0.5 else kept).append(area[row["row"]] / (full_area[row["row"]] * scale))
    print("filled cells of %s against --extract's %s on the same run with every molecule at its amount:"
          % (name, column))
    print("  molecules below detection (scaled by the planted ratio): " + share_within(dropped))
    print("  the other filled cells: " + share_within(kept))


if __name__ == "__main__":
    main()
