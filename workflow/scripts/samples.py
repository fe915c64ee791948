"""The runs of a study: from a sample sheet or from a folder of data files.

A run's sample name becomes a folder under results/ and a column of the
cross-run table, and its paths are passed to shell commands, so names are
held to letters, digits and "_.+-" (no leading dot) and paths may not hold
control characters. A path that starts with "-" is given as "./-..." so that
no program reads it as an option.
"""

import csv
import os

# Data files vexilor reads; the sample name is the file name less this.
DATA_SUFFIXES = (".mzxml.gz", ".mzml.gz", ".mzxml", ".mzml")

# Files and folders the workflow itself keeps in results/.
RESERVED_NAMES = ("index.html", "failed.txt", "species_across_runs.tsv", "logs", "quantities.tsv",
                  "alignment.tsv", "study_rows.tsv")

BLANK_GROUP = "blank"


class SampleError(Exception):
    pass


class Run:
    def __init__(self, name, path, group=""):
        self.name = name
        self.path = path
        self.group = group

    @property
    def base(self):
        """Start of the output names vexilor gives this run's files."""
        return data_base(os.path.basename(self.path))

    @property
    def is_blank(self):
        return self.group.lower() == BLANK_GROUP

    def __repr__(self):
        return "Run(%r, %r, %r)" % (self.name, self.path, self.group)


def data_base(file_name):
    """The file name less its data suffix, or None when it has none."""
    lower = file_name.lower()
    for suffix in DATA_SUFFIXES:
        if lower.endswith(suffix) and len(file_name) > len(suffix):
            return file_name[: -len(suffix)]
    return None


def name_problem(name):
    """Why a sample name cannot be used, or None."""
    if not name:
        return "the sample name is empty"
    if name.startswith("."):
        return "sample name [%s] starts with a dot" % name
    bad = sorted({c for c in name if not (c.isalnum() or c in "_.+-")})
    if bad:
        return ("sample name [%s] holds %s; use letters, digits and _ . + - only"
                % (name, " ".join(repr(c) for c in bad)))
    if name.lower() in RESERVED_NAMES:
        return "sample name [%s] is a name the workflow uses in results/" % name
    return None


def safe_path(path):
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        raise SampleError("path %r holds a control character" % path)
    return "./" + path if path.startswith("-") else path


def check_runs(runs, where):
    """Raises SampleError unless the runs are usable: files, names, no clashes."""
    if not runs:
        raise SampleError("%s names no runs" % where)
    seen = {}
    for run in runs:
        if not os.path.isfile(run.path):
            raise SampleError("%s: run file [%s] of sample [%s] does not exist or is not a file"
                              % (where, run.path, run.name))
        if run.base is None:
            raise SampleError("%s: run file [%s] of sample [%s] does not end in .mzXML or .mzML "
                              "(optionally followed by .gz)" % (where, run.path, run.name))
        # Folders that differ only in letter case are one folder on some file systems.
        key = run.name.lower()
        if key in seen:
            raise SampleError("%s: two runs have the sample name [%s]: [%s] and [%s]; "
                              "give them different names in a sample sheet"
                              % (where, run.name, seen[key].path, run.path))
        seen[key] = run
    return runs


def runs_from_sheet(path):
    """The rows of a sample sheet in sheet order: a header naming the columns
    sample and path (and optionally group), then one run per line; empty lines
    and lines starting with # are skipped."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            lines = list(csv.reader(f, delimiter="\t"))
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise SampleError("cannot read sample sheet [%s]: %s" % (path, e)) from e
    rows = [(n, fields) for n, fields in enumerate(lines, 1)
            if any(x.strip() for x in fields) and not fields[0].startswith("#")]
    if not rows:
        raise SampleError("sample sheet [%s] is empty; its first line must be the header "
                          "sample<TAB>path<TAB>group" % path)
    header = [x.strip().lower() for x in rows[0][1]]
    if "sample" not in header or "path" not in header:
        raise SampleError("sample sheet [%s] line %d: the header must name the columns "
                          "sample and path (tab-separated), not %s"
                          % (path, rows[0][0], "|".join(rows[0][1])))
    col = {name: header.index(name) for name in ("sample", "path", "group") if name in header}
    runs = []
    for n, fields in rows[1:]:
        where = "sample sheet [%s] line %d" % (path, n)
        if len(fields) > len(header):
            raise SampleError("%s has %d fields, the header %d" % (where, len(fields), len(header)))
        fields = [x.strip() for x in fields] + [""] * (len(header) - len(fields))
        name = fields[col["sample"]]
        problem = name_problem(name)
        if problem:
            raise SampleError("%s: %s" % (where, problem))
        if not fields[col["path"]]:
            raise SampleError("%s: sample [%s] has no path" % (where, name))
        try:
            run_path = safe_path(fields[col["path"]])
        except SampleError as e:
            raise SampleError("%s: %s" % (where, e)) from e
        runs.append(Run(name, run_path, fields[col["group"]] if "group" in col else ""))
    return check_runs(runs, "sample sheet [%s]" % path)


def runs_from_folder(folder):
    """Every data file directly in a folder, in file-name order; hidden files
    (such as the ._ files some systems leave on copied drives) are skipped."""
    try:
        names = sorted(os.listdir(folder))
    except OSError as e:
        raise SampleError("cannot list the runs folder [%s]: %s" % (folder, e.strerror)) from e
    runs = []
    for file_name in names:
        base = data_base(file_name)
        path = os.path.join(folder, file_name)
        if base is None or file_name.startswith(".") or not os.path.isfile(path):
            continue
        problem = name_problem(base)
        if problem:
            raise SampleError("runs folder [%s], file [%s]: %s; rename the file or list the "
                              "runs in a sample sheet" % (folder, file_name, problem))
        runs.append(Run(base, safe_path(path)))
    if not runs:
        raise SampleError("runs folder [%s] holds no .mzXML or .mzML files (optionally .gz)"
                          % folder)
    return check_runs(runs, "runs folder [%s]" % folder)
