#!/usr/bin/env bash
# Opens the example run's HTML report in headless Chromium and checks, from
# the page as it stands after its script ran, one map mark and one table row
# per group of the species table, the table's column count, the groups of
# each verdict, and the page's own self-check (no script error; sorts and
# the verdict filter exercised). Then the same for a page of made-up groups
# that hold every verdict (SAMPLE writes it). Saves a screenshot for review.
#
#   browser_test.sh VEXILOR EXAMPLE_RUN WORK_DIR SCREENSHOT SAMPLE
#
# Exit status 77 (skipped) when Chromium is not installed, unless
# VEXILOR_REQUIRE_BROWSER=1 (the test command sets it, after installing it).
set -euo pipefail
vexilor=$1 example=$2 work=$3 screenshot=$4 sample=$5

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

failed=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected $3, found '$2'" >&2
    failed=1
  fi
}
# check_page NAME DOM GROUPS COLUMNS TAG LIKELY DOUBTFUL
check_page() {
  local name=$1 dom=$2 groups=$3 columns=$4
  local check
  check=$(grep -o '<p id="selfcheck"[^>]*>[^<]*' "$dom" || true)
  attribute() { sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p" <<<"$check"; }
  expect "$name: map marks (self-check)" "$(attribute data-marks)" "$groups"
  expect "$name: table rows (self-check)" "$(attribute data-rows)" "$groups"
  expect "$name: table columns (self-check)" "$(attribute data-columns)" "$columns"
  expect "$name: verdict tag (self-check)" "$(attribute data-tag)" "$5"
  expect "$name: verdict likely (self-check)" "$(attribute data-likely)" "$6"
  expect "$name: verdict doubtful (self-check)" "$(attribute data-doubtful)" "$7"
  expect "$name: script errors" "$(attribute data-errors)" 0
  expect "$name: map marks in the page" "$(grep -o '<rect class="mark b[0-9]*"' "$dom" | wc -l)" "$groups"
  expect "$name: table rows in the page" \
    "$(sed -n '/<tbody>/,/<\/tbody>/p' "$dom" | grep -o '<tr class="b[0-9]*' | wc -l)" "$groups"
  expect "$name: self-check verdict" "$(sed -n 's/.*>self-check: \([A-Za-z]*\).*/\1/p' <<<"$check")" ok
  [ "$failed" -eq 0 ] || echo "$name: self-check element: ${check:-none}" >&2
}

groups=$(($(wc -l <"$table") - 1))
columns=$(head -n 1 "$table" | awk -F'\t' '{ print NF }')
# The verdict column of the species table, counted.
verdicts() { awk -F'\t' -v want="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "verdict") c = i; next }
                                      $c == want { n++ } END { print n + 0 }' "$table"; }
check_page "example run" "$work/dom.html" "$groups" "$columns" "$(verdicts tag)" "$(verdicts likely)" \
  "$(verdicts doubtful)"

"$sample" "$work/sample.html" >"$work/sample_counts.txt"
read -r _ tag _ likely _ doubtful <"$work/sample_counts.txt"
timeout 120 "$browser" "${flags[@]}" --dump-dom "file://$work/sample.html" >"$work/sample_dom.html" \
  2>>"$work/browser.log"
check_page "made-up groups" "$work/sample_dom.html" $((tag + likely + doubtful)) "$columns" "$tag" "$likely" \
  "$doubtful"

[ -s "$screenshot" ] || { echo "FAIL: no screenshot at $screenshot" >&2; failed=1; }
[ "$failed" -eq 0 ] || exit 1
echo "report checked in $("$browser" --version 2>/dev/null | head -n 1): $groups groups, $columns columns; made-up" \
  "groups $tag tag, $likely likely, $doubtful doubtful; screenshot $screenshot"
