#!/usr/bin/env bash
# Opens the example run's HTML report in headless Chromium and checks, from
# the page as it stands after its script ran, one map mark and one table row
# per group of the species table, the table's column count, and the page's
# own self-check (no script error). Saves a screenshot for review.
#
#   browser_test.sh VEXILOR EXAMPLE_RUN WORK_DIR SCREENSHOT
#
# Exit status 77 (skipped) when Chromium is not installed, unless
# VEXILOR_REQUIRE_BROWSER=1 (the test command sets it, after installing it).
set -euo pipefail
vexilor=$1 example=$2 work=$3 screenshot=$4

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  if [ "${VEXILOR_REQUIRE_BROWSER:-0}" = 1 ]; then
    echo "chromium is not installed; install it with: tools/setup.sh chromium" >&2
    exit 1
  fi
  echo "chromium is not installed: browser test skipped (tools/setup.sh chromium installs it)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
cp "$example" "$work/example_run.mzXML"
(cd "$work" && "$vexilor" example_run.mzXML >stdout.txt 2>stderr.txt)
page="$work/example_run_report.html"
table="$work/example_run_species.tsv"

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# A closed, quiet browser: no network of its own, a new empty profile. The
# sandbox needs user namespaces that root in a container lacks.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$profile")
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)

timeout 120 "$browser" "${flags[@]}" --dump-dom "file://$page" >"$work/dom.html" 2>"$work/browser.log"
timeout 120 "$browser" "${flags[@]}" --hide-scrollbars --window-size=1280,1800 "--screenshot=$screenshot" \
  "file://$page" >>"$work/browser.log" 2>&1

groups=$(($(wc -l <"$table") - 1))
columns=$(head -n 1 "$table" | awk -F'\t' '{ print NF }')
check=$(grep -o '<p id="selfcheck"[^>]*>[^<]*' "$work/dom.html" || true)
attribute() { sed -n "s/.* $1=\"\\([^\"]*\\)\".*/\\1/p" <<<"$check"; }
marks_in_dom=$(grep -o '<rect class="mark b[0-9]*"' "$work/dom.html" | wc -l)
rows_in_dom=$(sed -n '/<tbody>/,/<\/tbody>/p' "$work/dom.html" | grep -o '<tr class="b[0-9]*' | wc -l)

failed=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected $3, found '$2'" >&2
    failed=1
  fi
}
expect "map marks (self-check)" "$(attribute data-marks)" "$groups"
expect "table rows (self-check)" "$(attribute data-rows)" "$groups"
expect "table columns (self-check)" "$(attribute data-columns)" "$columns"
expect "script errors" "$(attribute data-errors)" 0
expect "map marks in the page" "$marks_in_dom" "$groups"
expect "table rows in the page" "$rows_in_dom" "$groups"
expect "self-check verdict" "$(sed -n 's/.*>self-check: \([A-Za-z]*\).*/\1/p' <<<"$check")" ok
[ -s "$screenshot" ] || { echo "FAIL: no screenshot at $screenshot" >&2; failed=1; }
if [ "$failed" -ne 0 ]; then
  echo "self-check element: ${check:-none}" >&2
  exit 1
fi
echo "report checked in $("$browser" --version 2>/dev/null | head -n 1): $groups groups, $columns columns; screenshot $screenshot"
