#!/usr/bin/env python3
"""Joins the species tables of many runs into one table, or (with --rows)
writes the study's table of molecules from the rows align_runs.py laid out
and each run's extracted quantities.

Species of different runs are taken as one when charge and tag agree, their
m/z (of the lightest isotope peak) lies within the m/z tolerance and their
best retention time within the time window of a row's consensus. Species
are placed greedily from the highest score down: each joins the nearest
row that it fits and that holds nothing of its run yet, or starts a row. A
row's consensus m/z and time are the means of its members weighted by
score; scores at or below 0 weigh nothing, and a row of such members only
takes the plain mean.

Writes the table (one row per species, by consensus m/z, one score and one
intensity column per run that succeeded, in the order the runs are given)
and the list of failed runs with the cause of each failure.
"""

import argparse
import copy
import csv
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samples  # noqa: E402

# Decimal text such as 500.025 - 500.000 comes out a hair above 0.025.
SLACK = 1e-9
PROTON = 1.007276467

REQUIRED_COLUMNS = ("mz_lightest", "charge", "tag", "rt_best_s", "score", "intensity")
# Read when the table has them; a table from before the verdicts takes
# "tag" for a score of at least TAG_SCORE.
OPTIONAL_COLUMNS = ("rank", "rt_first_s", "rt_last_s", "molecule", "verdict", "found_by")
TAG_SCORE = 80.0
# Verdicts from the best down; a filled cell (no group in the run) is "none".
VERDICTS = ("tag", "likely", "doubtful", "none")


class TableError(Exception):
    pass


class Species:
    def __init__(self, run, mz, charge, tag, rt, score, score_text, intensity_text, rank="",
                 rt_first=None, rt_last=None, molecule=None, verdict=None, found_by="search"):
        self.run = run
        self.mz = mz
        self.charge = charge
        self.tag = tag
        self.rt = rt
        self.score = score
        self.score_text = score_text
        self.intensity_text = intensity_text
        self.rank = rank
        self.rt_first = rt if rt_first is None else rt_first
        self.rt_last = rt if rt_last is None else rt_last
        self.molecule = molecule
        self.verdict = verdict if verdict else ("tag" if score >= TAG_SCORE else "doubtful")
        self.found_by = found_by
        self.source = self  # the species of the run's table this one stands for

    def retimed(self, correct):
        """A copy with its times through correct (a function of seconds)."""
        other = copy.copy(self)
        other.rt, other.rt_first, other.rt_last = correct(self.rt), correct(self.rt_first), correct(self.rt_last)
        return other


class Row:
    def __init__(self):
        self.members = {}  # run index -> Species
        self._sums = [0.0, 0.0, 0.0]  # weight, weight * m/z, weight * time
        self._plain = [0.0, 0.0]
        self.mz = self.rt = 0.0

    def add(self, s):
        self.members[s.run] = s
        w = max(s.score, 0.0)
        self._sums = [self._sums[0] + w, self._sums[1] + w * s.mz, self._sums[2] + w * s.rt]
        self._plain = [self._plain[0] + s.mz, self._plain[1] + s.rt]
        if self._sums[0] > 0:
            self.mz, self.rt = self._sums[1] / self._sums[0], self._sums[2] / self._sums[0]
        else:
            n = len(self.members)
            self.mz, self.rt = self._plain[0] / n, self._plain[1] / n

    @property
    def charge(self):
        return next(iter(self.members.values())).charge

    @property
    def tag(self):
        return next(iter(self.members.values())).tag


def read_species(path, run):
    """The species of one run's table; TableError says what is wrong."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            lines = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    except FileNotFoundError:
        raise TableError("no species table [%s]" % path) from None
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise TableError("cannot read species table [%s]: %s" % (path, e)) from None
    if not lines:
        raise TableError("species table [%s] is empty" % path)
    header = lines[0]
    missing = [c for c in REQUIRED_COLUMNS if c not in header]
    if missing:
        raise TableError("species table [%s] lacks the columns %s" % (path, ", ".join(missing)))
    col = {c: header.index(c) for c in REQUIRED_COLUMNS + OPTIONAL_COLUMNS if c in header}
    species = []
    for n, fields in enumerate(lines[1:], 2):
        if len(fields) != len(header):
            raise TableError("species table [%s] line %d has %d fields, the header %d"
                             % (path, n, len(fields), len(header)))
        try:
            mz, rt, score, intensity = (float(fields[col[c]]) for c in
                                        ("mz_lightest", "rt_best_s", "score", "intensity"))
            charge = int(fields[col["charge"]])
        except ValueError:
            raise TableError("species table [%s] line %d: a number does not read as one"
                             % (path, n)) from None
        if not all(math.isfinite(x) for x in (mz, rt, score, intensity)):
            raise TableError("species table [%s] line %d: a number is not finite" % (path, n))
        optional = {c: fields[col[c]] for c in OPTIONAL_COLUMNS if c in col}
        try:
            first, last = (float(optional[c]) if optional.get(c) else rt for c in ("rt_first_s", "rt_last_s"))
            molecule = int(optional["molecule"]) if optional.get("molecule") else None
            if not (math.isfinite(first) and math.isfinite(last)):
                raise ValueError
        except ValueError:
            raise TableError("species table [%s] line %d: a number does not read as one"
                             % (path, n)) from None
        species.append(Species(run, mz, charge, fields[col["tag"]], rt, score,
                               fields[col["score"]], fields[col["intensity"]],
                               rank=optional.get("rank", str(n - 1)), rt_first=first, rt_last=last,
                               molecule=molecule, verdict=optional.get("verdict"),
                               found_by=optional.get("found_by") or "search"))
    return species


def join_species(tables, mz_tolerance, rt_window):
    """The rows made of the runs' species lists (one list per run, the run's
    index being its position), ordered by consensus m/z."""
    order = sorted(((s, run, i) for run, table in enumerate(tables) for i, s in enumerate(table)),
                   key=lambda x: (-x[0].score, x[1], x[2]))
    # Rows by charge, tag and m/z bin of their consensus: a fitting row lies
    # in the bin of the species or in one next to it.
    width = max(mz_tolerance, 1e-6)
    bins = {}
    rows = []
    for s, _, _ in order:
        key = math.floor(s.mz / width)
        best = None
        for k in (key - 1, key, key + 1):
            for row in bins.get((s.charge, s.tag, k), ()):
                dmz, drt = abs(row.mz - s.mz), abs(row.rt - s.rt)
                if (s.run in row.members or dmz > mz_tolerance + SLACK
                        or drt > rt_window + SLACK):
                    continue
                if best is None or (dmz, drt) < best[0]:
                    best = ((dmz, drt), row)
        if best is None:
            row = Row()
            rows.append(row)
        else:
            row = best[1]
            bins[(row.charge, row.tag, math.floor(row.mz / width))].remove(row)
        row.add(s)
        bins.setdefault((row.charge, row.tag, math.floor(row.mz / width)), []).append(row)
    rows.sort(key=lambda r: (r.mz, r.charge, r.tag, r.rt))
    return rows


def table_text(rows, names, blank_runs):
    """The cross-run table. blank_runs: indices of the blank runs among the
    columns, or None when the sample sheet names no blanks."""
    header = ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs"]
    if blank_runs is not None:
        header.append("in_blank")
    for name in names:
        header += [name + "_score", name + "_intensity"]
    lines = ["\t".join(header)]
    for number, row in enumerate(rows, 1):
        fields = [str(number), "%.6f" % row.mz, str(row.charge), row.tag, "%.3f" % row.rt,
                  "%.4f" % (row.rt / 60), str(len(row.members))]
        if blank_runs is not None:
            # Unknown, not "no", when no blank run could be read.
            fields.append("" if not blank_runs else
                          "yes" if any(i in row.members for i in blank_runs) else "no")
        for i in range(len(names)):
            s = row.members.get(i)
            fields += [s.score_text, s.intensity_text] if s else ["", ""]
        lines.append("\t".join(fields))
    return "\n".join(lines) + "\n"


def read_tsv(path, what, required):
    """The header and rows of a tab-separated table as dicts; TableError
    names the file and what is wrong."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            lines = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    except OSError as e:
        raise TableError("cannot read %s [%s]: %s" % (what, path, e.strerror)) from None
    except (UnicodeDecodeError, csv.Error) as e:
        raise TableError("cannot read %s [%s]: %s" % (what, path, e)) from None
    if not lines:
        raise TableError("%s [%s] is empty" % (what, path))
    header = lines[0]
    missing = [c for c in required if c not in header]
    if missing:
        raise TableError("%s [%s] lacks the columns %s" % (what, path, ", ".join(missing)))
    rows = []
    for n, fields in enumerate(lines[1:], 2):
        if len(fields) != len(header):
            raise TableError("%s [%s] line %d has %d fields, the header %d"
                             % (what, path, n, len(fields), len(header)))
        rows.append(dict(zip(header, fields)))
    return header, rows


# A cell's quantity: the strongest isotope peak's area over the species'
# own elution peak, from the isotope peaks that agree with the pattern,
# less the baseline (vexilor --extract's area_peak).
AREA_COLUMN = "area_peak"


def read_extracted_rows(path, required=("id", "present", "apex_rt_s")):
    return read_tsv(path, "extracted table", required)[1]


def read_extracted(path):
    """Row id -> (area, present) of one run's _extracted.tsv."""
    rows = read_extracted_rows(path, ("id", "present", AREA_COLUMN))
    out = {}
    for r in rows:
        try:
            area = float(r[AREA_COLUMN])
        except ValueError:
            raise TableError("extracted table [%s]: area [%s] of [%s] is not a number"
                             % (path, r[AREA_COLUMN], r["id"])) from None
        out[r["id"]] = (area, r["present"] == "yes")
    return out


def best_verdict(verdicts):
    known = [v for v in verdicts if v in VERDICTS]
    return min(known, key=VERDICTS.index) if known else ""


class Molecule:
    def __init__(self, number):
        self.number = number
        self.rows = []  # dicts of the rows file

    def lead(self, names):
        """The row that stands for the molecule: in most runs, then lowest m/z."""
        return max(self.rows, key=lambda r: (sum(1 for n in names if r[n + "_rank"]), -float(r["mz"])))


def molecules_from_rows(rows):
    by_number = {}
    for r in rows:
        by_number.setdefault(r["molecule"], Molecule(r["molecule"])).rows.append(r)
    return list(by_number.values())


def molecule_table_text(molecules, names, species_by_rank, extracted, blank_runs):
    """The cross-run table, one row per molecule. species_by_rank[i]: rank ->
    Species of run i; extracted[i]: row id -> (area, present)."""
    header = ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs"]
    if blank_runs is not None:
        header.append("in_blank")
    for name in names:
        header += [name + "_score", name + "_intensity"]
    header += ["charges", "verdict", "runs_tag", "anchor"]
    for name in names:
        header += [name + "_area", name + "_filled", name + "_verdict"]
    ordered = sorted(molecules, key=lambda m: (float(m.lead(names)["mz"]), int(m.lead(names)["charge"]),
                                               m.lead(names)["tag"], float(m.lead(names)["rt_s"])))
    lines = ["\t".join(header)]
    for number, m in enumerate(ordered, 1):
        lead = m.lead(names)
        found = [[species_by_rank[i][r[name + "_rank"]] for r in m.rows if r[name + "_rank"]]
                 for i, name in enumerate(names)]
        rt = float(lead["rt_s"])
        fields = [str(number), lead["mz"], lead["charge"], lead["tag"], "%.3f" % rt, "%.4f" % (rt / 60),
                  str(sum(1 for f in found if f))]
        if blank_runs is not None:
            fields.append("" if not blank_runs else "yes" if any(found[i] for i in blank_runs) else "no")
        for f in found:
            if f:
                best = max(f, key=lambda s: s.score)
                total = sum(float(s.intensity_text) for s in f)
                fields += [best.score_text, best.intensity_text if len(f) == 1 else "%.6g" % total]
            else:
                fields += ["", ""]
        verdicts = [best_verdict([s.verdict for s in f]) if f else "none" for f in found]
        fields += [",".join(sorted({r["charge"] for r in m.rows}, key=int)), best_verdict(verdicts),
                   str(sum(1 for v in verdicts if v == "tag")),
                   "yes" if any(r.get("anchor") == "yes" for r in m.rows) else "no"]
        for i, f in enumerate(found):
            area = sum(extracted[i].get(r["row"], (0.0, False))[0] for r in m.rows)
            fields += ["%.6g" % area, "no" if f else "yes", verdicts[i]]
        lines.append("\t".join(fields))
    return "\n".join(lines) + "\n"


def run_failure(run):
    """Why a run failed, from its status file and log, or None if it did not."""
    try:
        with open(os.path.join(run.dir, "status"), encoding="utf-8", errors="replace") as f:
            status = f.read().split("\n")
    except OSError as e:
        return "no status file: %s" % e.strerror
    if status[0] == "ok":
        return None
    cause = " ".join(x for x in status[1:] if x) or "status [%s]" % status[0]
    try:
        with open(os.path.join(run.dir, "vexilor.log"), encoding="utf-8", errors="replace") as f:
            last = [line.strip() for line in f if line.strip()]
        if last:
            cause += ": " + last[-1]
    except OSError:
        pass
    return cause


def one_line(text, limit=300):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


def write_file(path, text):
    """Writes beside the final name first, so a reader never sees half a file."""
    temporary = "%s.tmp-%d" % (path, os.getpid())
    with open(temporary, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(temporary, path)


class RunArg:
    """One --run: sample name, group, run file and its results folder."""

    def __init__(self, values):
        self.name, self.group, self.path, self.dir = values
        base = samples.data_base(os.path.basename(self.path))
        if base is None:
            raise ValueError("run file [%s] does not end in .mzXML or .mzML (optionally .gz)"
                             % self.path)
        self.species_path = os.path.join(self.dir, base + "_species.tsv")
        self.extracted_path = os.path.join(self.dir, base + "_extracted.tsv")
        # The run's own species extracted, for their apex times.
        self.apex_path = os.path.join(self.dir, "apex", base + "_extracted.tsv")

    @property
    def is_blank(self):
        return self.group.lower() == samples.BLANK_GROUP


def add_run_arguments(parser):
    parser.add_argument("--run", nargs=4, action="append", default=[], type=str,
                        metavar=("NAME", "GROUP", "RUN_FILE", "RESULTS_DIR"),
                        help="a run, in column order (repeat for every run)")


def runs_from_arguments(parser, args):
    try:
        return [RunArg(values) for values in args.run]
    except ValueError as e:
        parser.error(str(e))


def add_tolerance_arguments(parser):
    # The workflow asks the program for its tolerance (vexilor --print-setting).
    parser.add_argument("--mz-tolerance", type=float, required=True, help="m/z tolerance")
    parser.add_argument("--rt-window", type=float, required=True, help="seconds")


def checked_tolerance(parser, args):
    """The m/z tolerance of the arguments, after checking it and the window."""
    tolerance = args.mz_tolerance
    if not (math.isfinite(tolerance) and tolerance > 0):
        parser.exit(1, "the m/z tolerance (--mz-tolerance) is %g; it must be above 0\n" % tolerance)
    if not (math.isfinite(args.rt_window) and args.rt_window >= 0):
        parser.exit(1, "the time window is %g s; it must be 0 or more\n" % args.rt_window)
    return tolerance


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_tolerance_arguments(parser)
    parser.add_argument("--table", required=True, help="cross-run table to write")
    parser.add_argument("--failed", required=True, help="list of failed runs to write")
    parser.add_argument("--rows", help="the study's rows (align_runs.py): one row per molecule, "
                                       "with each run's extracted areas")
    add_run_arguments(parser)
    args = parser.parse_args(argv)
    tolerance = checked_tolerance(parser, args)
    runs = runs_from_arguments(parser, args)

    tables, good, failed = [], [], []
    for run in runs:
        cause = run_failure(run)
        if cause is None:
            try:
                tables.append(read_species(run.species_path, len(good)))
                good.append(run)
                continue
            except TableError as e:
                cause = str(e)
        failed.append("%s\t%s\t%s\n" % (run.name, run.path, one_line(cause)))
    if args.rows:
        return write_molecule_table(parser, args, runs, good, tables, failed)
    rows = join_species(tables, tolerance, args.rt_window)
    blank_runs = ([i for i, run in enumerate(good) if run.is_blank]
                  if any(run.is_blank for run in runs) else None)
    try:
        write_file(args.table, table_text(rows, [run.name for run in good], blank_runs))
        write_file(args.failed, "".join(failed))
    except OSError as e:
        parser.exit(1, "cannot write the cross-run table: %s\n" % e)
    print("%d species in %d runs; %d runs failed" % (len(rows), len(good), len(failed)))
    return 0


def write_molecule_table(parser, args, runs, good, tables, failed):
    try:
        _, rows = read_tsv(args.rows, "study rows", ("row", "molecule", "mz", "charge", "tag", "rt_s"))
    except TableError as e:
        parser.exit(1, "%s\n" % e)
    # A run whose extraction failed has no quantities: it fails here too.
    kept, species_by_rank, extracted = [], [], []
    for run, table in zip(good, tables):
        try:
            if run.name + "_rank" not in (rows[0] if rows else {run.name + "_rank": ""}):
                raise TableError("the study rows [%s] have no column for the run" % args.rows)
            extracted.append(read_extracted(run.extracted_path))
        except TableError as e:
            failed.append("%s\t%s\t%s\n" % (run.name, run.path, one_line(str(e))))
            continue
        kept.append(run)
        species_by_rank.append({s.rank: s for s in table})
    names = [run.name for run in kept]
    for r in rows:
        for name in names:
            rank = r.get(name + "_rank", "")
            if rank and rank not in species_by_rank[names.index(name)]:
                parser.exit(1, "study rows [%s]: row %s names rank %s of %s, which its species "
                               "table lacks; run the alignment again\n" % (args.rows, r["row"], rank, name))
    blank_runs = ([i for i, run in enumerate(kept) if run.is_blank]
                  if any(run.is_blank for run in runs) else None)
    molecules = molecules_from_rows(rows)
    try:
        write_file(args.table, molecule_table_text(molecules, names, species_by_rank, extracted,
                                                   blank_runs))
        write_file(args.failed, "".join(failed))
    except OSError as e:
        parser.exit(1, "cannot write the cross-run table: %s\n" % e)
    print("%d molecules in %d runs; %d runs failed" % (len(molecules), len(kept), len(failed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
