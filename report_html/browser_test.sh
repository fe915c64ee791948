#!/usr/bin/env bash
# Opens the example run's HTML report in headless Chromium and checks, from
# the page as it stands after its script ran, one map mark and one table row
# per group of the species table, the table's column count, the groups of
# each verdict, and the page's own self-check (no script error; sorts and
# the verdict filter exercised). Then the same for a page of made-up groups
# that hold every verdict (SAMPLE writes it). At 400 px wide, as on a phone,
# no text of the report is under 10 px, the map's labels included. Then the
# workflow's index page (INDEX_PAGE writes it, here for two runs, one with a
# long name, and a failed one): its check shows only when asked for with
# #check, and at 400 px every run's label is whole and no text under 10 px.
# Saves screenshots for review: SCREENSHOT at desktop width, and beside it
# the report and the index page at 400 px (*_400.png, *_index_400.png).
#
#   browser_test.sh VEXILOR EXAMPLE_RUN WORK_DIR SCREENSHOT SAMPLE INDEX_PAGE
#
# Exit status 77 (skipped) when Chromium is not installed, unless
# VEXILOR_REQUIRE_BROWSER=1 (the test command sets it, after installing it).
set -euo pipefail
vexilor=$1 example=$2 work=$3 screenshot=$4 sample=$5 index_page=$6
narrow=${screenshot%.png}_400.png index_narrow=${screenshot%.png}_index_400.png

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
# attribute NAME: the value of the attribute NAME in $check, the element a
# page's script wrote its check into.
attribute() { sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p" <<<"$check"; }
# check_page NAME DOM GROUPS COLUMNS TAG LIKELY DOUBTFUL
check_page() {
  local name=$1 dom=$2 groups=$3 columns=$4
  local check
  check=$(grep -o '<p id="selfcheck"[^>]*>[^<]*' "$dom" || true)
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

# at_least WHAT VALUE LIMIT: VALUE, a decimal number, is LIMIT or more.
at_least() {
  if ! awk -v v="$2" -v limit="$3" 'BEGIN { exit !(v != "" && v + 0 >= limit) }'; then
    echo "FAIL: $1: expected at least $3, found '$2'" >&2
    failed=1
  fi
}
# The pages as a phone shows them: 400 px wide.
timeout 120 "$browser" "${flags[@]}" --window-size=400,2400 --dump-dom "file://$page" >"$work/dom_400.html" \
  2>>"$work/browser.log"
timeout 120 "$browser" "${flags[@]}" --hide-scrollbars --window-size=400,2400 "--screenshot=$narrow" \
  "file://$page" >>"$work/browser.log" 2>&1
check=$(grep -o '<p id="selfcheck"[^>]*>' "$work/dom_400.html" || true)
expect "example run at 400 px: self-check verdict" "$(grep -o '>self-check: [A-Za-z]*' "$work/dom_400.html")" \
  ">self-check: ok"
at_least "example run at 400 px: map labels (px)" "$(attribute data-map-text-px)" 10
at_least "example run at 400 px: smallest text (px)" "$(attribute data-text-px)" 10

# The index page of a study: two runs, one with a long name, and a failed one.
results=$work/study/results
long_name=sample_with_a_long_name_from_the_second_day
mkdir -p "$results/a" "$results/$long_name" "$results/bad"
tr '|' '\t' >"$results/species_across_runs.tsv" <<TABLE
species|mz|charge|tag|rt_s|rt_min|runs|a_score|a_intensity|${long_name}_score|${long_name}_intensity
1|500.000000|2|Dibromide|100.000|1.6667|2|120.5|1e+06|-3.000|2e+05
2|700.000000|3|Dibromide|80.000|1.3333|1|||55.000|3e+05
TABLE
printf 'bad\truns/bad.mzXML\texit status 1: failed to load mzxml file named [runs/bad.mzXML]\n' >"$results/failed.txt"
python3 "$index_page" --table "$results/species_across_runs.tsv" --failed "$results/failed.txt" \
  --output "$results/index.html" --run a "" runs/a.mzXML "$results/a" \
  --run "$long_name" "" "runs/$long_name.mzXML" "$results/$long_name" --run bad "" runs/bad.mzXML "$results/bad"
timeout 120 "$browser" "${flags[@]}" --window-size=400,1200 --dump-dom "file://$results/index.html" \
  >"$work/index_dom.html" 2>>"$work/browser.log"
expect "index page: its check unasked" "$(grep -o '<p id="check"[^<]*</p>' "$work/index_dom.html")" \
  '<p id="check" hidden=""></p>'
timeout 120 "$browser" "${flags[@]}" --window-size=400,1200 --dump-dom "file://$results/index.html#check" \
  >"$work/index_check_dom.html" 2>>"$work/browser.log"
timeout 120 "$browser" "${flags[@]}" --hide-scrollbars --window-size=400,1200 "--screenshot=$index_narrow" \
  "file://$results/index.html" >>"$work/browser.log" 2>&1
check=$(grep -o '<p id="check"[^>]*>[^<]*' "$work/index_check_dom.html" || true)
expect "index page at 400 px: cells" "$(attribute data-cells)" 3
expect "index page at 400 px: run labels cut" "$(attribute data-clipped-labels)" 0
at_least "index page at 400 px: smallest text (px)" "$(attribute data-text-px)" 10
expect "index page at 400 px: check" "$(sed -n 's/.*>page check: \([a-z]*\).*/\1/p' <<<"$check")" ok

for shot in "$screenshot" "$narrow" "$index_narrow"; do
  [ -s "$shot" ] || { echo "FAIL: no screenshot at $shot" >&2; failed=1; }
done
[ "$failed" -eq 0 ] || exit 1
echo "report checked in $("$browser" --version 2>/dev/null | head -n 1): $groups groups, $columns columns; made-up" \
  "groups $tag tag, $likely likely, $doubtful doubtful; index page checked; screenshots $screenshot, $narrow," \
  "$index_narrow"
