"""Reads the example run's _species.tsv as scripts do: with the csv module
(strictly) and, where it is installed, with pandas.read_csv(sep="\\t").

    species_table_python_test.py VEXILOR EXAMPLE_RUN WORK_DIR
"""
import csv
import math
import os
import shutil
import subprocess
import sys

vexilor, example, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
shutil.copy(example, os.path.join(work, "example_run.mzXML"))
with open(os.path.join(work, "stdout.txt"), "wb") as out:
    subprocess.run([vexilor, "example_run.mzXML"], cwd=work, stdout=out, check=True)
path = os.path.join(work, "example_run_species.tsv")

TEXT_COLUMNS = {"tag", "verdict", "found_by", "ms2_scans"}
INTEGER_COLUMNS = {"rank", "charge", "first_scan", "last_scan", "first_scan_num", "last_scan_num",
                   "matches", "sulfur", "charge_partner", "molecule"}
# The evidence columns: an empty field where a value does not exist.
OPTIONAL_COLUMNS = {"spacing_error_ppm", "spacing_z", "ratio_drift", "two_envelope_ratio", "mass_defect_shift",
                    "charge_partner", "molecule", "ms2_support", "decoy_q", "confidence"}
VERDICTS = {"tag", "likely", "doubtful"}

with open(path, newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE, strict=True))
header, body = rows[0], rows[1:]
assert len(header) == 53 and len(set(header)) == len(header), header
assert header[40:] == ["spacing_error_ppm", "spacing_z", "ratio_drift", "two_envelope_ratio", "mass_defect_shift",
                       "charge_partner", "molecule", "ms2_support", "decoy_q", "confidence", "verdict",
                       "found_by", "ms2_scans"], header[40:]
assert body, "no rows"
empty = {name: [] for name in header}
for number, row in enumerate(body, start=1):
    assert len(row) == len(header), (number, row)
    record = dict(zip(header, row))
    assert int(record["rank"]) == number, row
    for name, text in record.items():
        empty[name].append(text == "")
        if text == "" and name in OPTIONAL_COLUMNS:
            continue
        if name in INTEGER_COLUMNS:
            int(text)
        elif name not in TEXT_COLUMNS:
            # "NA" or "nan" where a value does not exist would fail here.
            assert math.isfinite(float(text)), (name, text)
    assert record["verdict"] in VERDICTS, record["verdict"]
    assert record["found_by"] in ("search", "second_look"), record["found_by"]
    # Scan numbers, ';'-separated; every species of the example run has some.
    assert all(num.isdigit() for num in record["ms2_scans"].split(";")), record["ms2_scans"]
    # m/z survives a round trip through a float to the printed digits.
    assert "%.6f" % float(record["mz_lightest"]) == record["mz_lightest"], record["mz_lightest"]
print("csv: %d rows of %d fields" % (len(body), len(header)))

try:
    import pandas
except ImportError:
    print("pandas is not installed: only the csv module was tried")
    sys.exit(0)
frame = pandas.read_csv(path, sep="\t")
assert list(frame.columns) == header, list(frame.columns)
assert frame.shape == (len(body), len(header)), frame.shape
for name in header:
    kind = frame[name].dtype.kind
    # Empty fields, and only they, read as missing.
    assert list(frame[name].isna()) == empty[name], name
    if name in TEXT_COLUMNS:
        assert kind == "O", (name, kind)
    elif name in INTEGER_COLUMNS and not any(empty[name]):
        assert kind == "i", (name, kind)
    else:
        # An integer column with a missing value reads as floats, whole ones.
        assert kind == "f", (name, kind)
        if name in INTEGER_COLUMNS:
            assert (frame[name].dropna() % 1 == 0).all(), name
assert list(frame["rank"]) == list(range(1, len(body) + 1))
# The search's groups best first, then the second look's, best first.
searched = frame["found_by"] == "search"
assert list(searched) == sorted(searched, reverse=True), "second-look rows before the search's"
for part in (frame[searched], frame[~searched]):
    assert (part["score"].diff().dropna() <= 0).all(), "rows not best first"
print("pandas %s: %d rows, %d columns, dtypes as expected" % (pandas.__version__, *frame.shape))
