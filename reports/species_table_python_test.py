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

TEXT_COLUMNS = {"tag"}
INTEGER_COLUMNS = {"rank", "charge", "first_scan", "last_scan", "first_scan_num", "last_scan_num",
                   "matches", "sulfur"}

with open(path, newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE, strict=True))
header, body = rows[0], rows[1:]
assert len(header) == 40 and len(set(header)) == len(header), header
assert body, "no rows"
for number, row in enumerate(body, start=1):
    assert len(row) == len(header), (number, row)
    record = dict(zip(header, row))
    assert int(record["rank"]) == number, row
    for name, text in record.items():
        if name in INTEGER_COLUMNS:
            int(text)
        elif name not in TEXT_COLUMNS:
            assert math.isfinite(float(text)), (name, text)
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
    if name in TEXT_COLUMNS:
        assert kind == "O", (name, kind)
    elif name in INTEGER_COLUMNS:
        assert kind == "i", (name, kind)
    else:
        assert kind == "f", (name, kind)
assert list(frame["rank"]) == list(range(1, len(body) + 1))
assert (frame["score"].diff().dropna() <= 0).all(), "rows not best first"
print("pandas %s: %d rows, %d columns, dtypes as expected" % (pandas.__version__, *frame.shape))
