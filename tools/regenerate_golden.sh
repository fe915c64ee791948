#!/usr/bin/env bash
# Rewrites the expected outputs of the example run (examples/expected/) from
# the current build: every output of the mzXML run, and the filtered mzML of
# its mzML conversion (examples/example_run.mzML, see examples/PROVENANCE.md).
# Run it only when a change of behaviour is intended, then read the diff
# (git diff examples/expected) before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVEXILOR_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target vexilor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/example_run.mzXML "$work/"
(cd "$work" && "$OLDPWD/build/driver/vexilor" example_run.mzXML >stdout.txt 2>stderr.txt)
rm -rf examples/expected
mkdir -p examples/expected
for f in stdout.txt stderr.txt example_run_summary.txt example_run_chart.txt example_run_massspec.csv \
         example_run_scoring.txt example_run_species.tsv example_run_report.html example_run_inclusion.csv example_run_decoys.tsv \
         example_run_features.featureXML example_run_filtered.mzxml example_run_filter_log.txt \
         example_run_filter_log2.txt example_run_ms2.mgf; do
  cp "$work/$f" examples/expected/
done
mkdir "$work/mzml"
cp examples/example_run.mzML "$work/mzml/"
(cd "$work/mzml" && "$OLDPWD/build/driver/vexilor" example_run.mzML >/dev/null)
cp "$work/mzml/example_run_filtered.mzML" examples/expected/
echo "examples/expected rewritten; review it with: git diff --stat examples/expected"
