#!/usr/bin/env bash
# Writes the example run's HTML report and a page of made-up groups of
# every verdict (SAMPLE writes it), and checks both with html-validate.
#
#   html_validate_test.sh VEXILOR EXAMPLE_RUN WORK_DIR SAMPLE
#
# Exit status 77 (skipped) when html-validate is not installed, unless
# VEXILOR_REQUIRE_PAGE_TOOLS=1.
set -euo pipefail
vexilor=$1 example=$2 work=$3 sample=$4
rm -rf "$work"
mkdir -p "$work"
cp "$example" "$work/example_run.mzXML"
(cd "$work" && "$vexilor" example_run.mzXML >stdout.txt 2>stderr.txt)
"$sample" "$work/sample.html" >/dev/null
exec "$(dirname "$0")/../tools/html_validate.sh" "$work/example_run_report.html" "$work/sample.html"
