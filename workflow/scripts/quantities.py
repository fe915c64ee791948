#!/usr/bin/env python3
"""Writes the study's quantity table: molecules by runs.

For each molecule of the cross-run table: each run's area (the extracted
area of its strongest isotope peak over its own elution peak, area_peak,
summed over its charge states), raw and
normalised; whether a blank holds it and the ratio of the samples' mean
over the blanks' mean (empty when the blanks' mean is 0); each group's
mean of the normalised areas and, for every group after the first of the
sheet, the log2 fold change of its mean over the first group's (empty
where either mean is 0).

Normalisation: a run's areas are divided by exp(median over the anchor
molecules of log(area in the run / area in the reference run)), the
anchors and the reference being those of the alignment; anchors with an
area of 0 in either run are left out of the median, and a run with none
left keeps its areas.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402


def normalisation_factors(areas, anchors, reference):
    """One factor per run: areas[i][m] is run i's area of molecule m."""
    factors = []
    for run_areas in areas:
        logs = sorted(math.log(run_areas[m] / areas[reference][m]) for m in anchors
                      if run_areas[m] > 0 and areas[reference][m] > 0)
        if not logs:
            factors.append(1.0)
            continue
        n = len(logs)
        median = logs[n // 2] if n % 2 else (logs[n // 2 - 1] + logs[n // 2]) / 2
        factors.append(math.exp(median))
    return factors


def mean(values):
    return sum(values) / len(values) if values else None


def quantities_text(table_header, table_rows, runs, anchor_molecules, reference_name):
    """runs: RunArg of the table's runs in column order (those with areas)."""
    names = [r.name for r in runs]
    areas = [[float(row[table_header.index(n + "_area")]) for row in table_rows] for n in names]
    anchors = [m for m, row in enumerate(table_rows) if row[0] in anchor_molecules]
    reference = names.index(reference_name) if reference_name in names else 0
    factors = normalisation_factors(areas, anchors, reference) if names else []
    blanks = [i for i, r in enumerate(runs) if r.is_blank]
    samples = [i for i, r in enumerate(runs) if not r.is_blank]
    groups = []
    for i in samples:
        if runs[i].group not in groups:
            groups.append(runs[i].group)
    header = ["molecule", "mz", "charges", "tag", "rt_s", "verdict", "runs_tag"]
    header += [n + "_area" for n in names] + [n + "_normalised" for n in names]
    header += ["in_blank", "blank_ratio"]
    header += [(g or "ungrouped") + "_mean" for g in groups]
    header += ["log2fc_%s_vs_%s" % (g or "ungrouped", groups[0] or "ungrouped") for g in groups[1:]]
    col = {c: table_header.index(c) for c in ("species", "mz", "charges", "tag", "rt_s", "verdict",
                                                "runs_tag")}
    lines = ["\t".join(header)]
    for m, row in enumerate(table_rows):
        raw = [areas[i][m] for i in range(len(names))]
        norm = [raw[i] / factors[i] for i in range(len(names))]
        fields = [row[col[c]] for c in ("species", "mz", "charges", "tag", "rt_s", "verdict", "runs_tag")]
        fields += ["%.6g" % v for v in raw] + ["%.6g" % v for v in norm]
        if blanks:
            in_blank = "yes" if any(row[table_header.index(names[i] + "_filled")] == "no"
                                    for i in blanks) else "no"
            blank_mean = mean([norm[i] for i in blanks])
            sample_mean = mean([norm[i] for i in samples])
            ratio = "" if not blank_mean or sample_mean is None else "%.6g" % (sample_mean / blank_mean)
            fields += [in_blank, ratio]
        else:
            fields += ["", ""]
        means = [mean([norm[i] for i in samples if runs[i].group == g]) for g in groups]
        fields += ["%.6g" % v for v in means]
        for v in means[1:]:
            fields.append("%.4f" % math.log2(v / means[0]) if v and means[0] else "")
        lines.append("\t".join(fields))
    return "\n".join(lines) + "\n", factors


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True, help="the cross-run table")
    parser.add_argument("--alignment", required=True, help="the alignment summary (align_runs.py)")
    parser.add_argument("--output", required=True, help="the quantity table to write")
    across_runs.add_run_arguments(parser)
    args = parser.parse_args(argv)
    runs = across_runs.runs_from_arguments(parser, args)
    try:
        header, rows = across_runs.read_tsv(args.table, "cross-run table", ("species", "charges", "anchor"))
        _, alignment = across_runs.read_tsv(args.alignment, "alignment summary", ("sample", "reference"))
    except across_runs.TableError as e:
        parser.exit(1, "%s\n" % e)
    table_rows = [[r[c] for c in header] for r in rows]
    present = [r for r in runs if r.name + "_area" in header]
    anchor_molecules = {r["species"] for r in rows if r["anchor"] == "yes"}
    reference = next((r["sample"] for r in alignment if r["reference"] == "yes"), "")
    text, factors = quantities_text(header, table_rows, present, anchor_molecules, reference)
    try:
        across_runs.write_file(args.output, text)
    except OSError as e:
        parser.exit(1, "cannot write the quantity table: %s\n" % e)
    for run, factor in zip(present, factors):
        print("%s: areas divided by %.4f" % (run.name, factor))
    return 0


if __name__ == "__main__":
    sys.exit(main())
