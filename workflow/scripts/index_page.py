#!/usr/bin/env python3
"""Writes the study's index page: every run with links to its report and
log, the failed runs with their causes, and a heatmap of the cross-run table
(species by runs, coloured by score).

The page is one file with no network access: styles inline, the heatmap as
inline SVG. Every name and path is HTML-escaped, and links are relative to
the page's folder, so the results folder can be moved or archived whole.
"""

import argparse
import csv
import html
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402

# The score bands of the summary report, best first, with their colours.
BANDS = [("> 100", 100, "#1a9850"), ("80-100", 80, "#66bd63"), ("60-80", 60, "#a6d96a"),
         ("40-60", 40, "#fee08b"), ("20-40", 20, "#fdae61"), ("0-20", 0, "#f46d43"),
         ("< 0", float("-inf"), "#d73027")]

CELL_W, CELL_H = 16, 12
LABEL_W, HEAD_H = 230, 110

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table.runs { border-collapse: collapse; }
table.runs td, table.runs th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
tr.failed td { background: #fde0dd; }
.legend span { display: inline-block; padding: 0 8px; margin-right: 4px; }
svg text { font-size: 10px; font-family: monospace; }
"""

# Counts the heatmap's cells and compares them with the number the page was
# written with, so that a headless browser can confirm the page is whole.
CHECK = """
(function () {
  var map = document.getElementById('heatmap');
  var found = map ? map.querySelectorAll('rect.cell').length : 0;
  var wanted = map ? Number(map.getAttribute('data-cells')) : 0;
  document.getElementById('check').textContent =
    found === wanted ? 'page check: ' + found + ' cells' : 'page check FAILED: ' + found +
    ' cells, ' + wanted + ' expected';
})();
"""


def esc(text):
    return html.escape(str(text), quote=True)


def link(page_dir, target, text):
    href = urllib.parse.quote(os.path.relpath(target, page_dir).replace(os.sep, "/"))
    return '<a href="%s">%s</a>' % (esc(href), esc(text))


def band(score):
    return next(b for b in BANDS if score > b[1] or b[1] == float("-inf"))


def read_table(path):
    with open(path, newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    return lines[0], lines[1:]


def heatmap(header, rows):
    runs = [c[: -len("_score")] for c in header if c.endswith("_score")]
    score_col = {r: header.index(r + "_score") for r in runs}
    mz, charge, tag, rt = (header.index(c) for c in ("mz", "charge", "tag", "rt_s"))
    width = LABEL_W + CELL_W * len(runs) + 10
    height = HEAD_H + CELL_H * len(rows) + 10
    parts = []
    cells = 0
    for i, name in enumerate(runs):
        x = LABEL_W + CELL_W * i + CELL_W // 2
        parts.append('<text transform="translate(%d,%d) rotate(-60)">%s</text>'
                     % (x, HEAD_H - 4, esc(name)))
    for j, row in enumerate(rows):
        y = HEAD_H + CELL_H * j
        label = "%s  z=%s  %s  %s s" % (row[mz], row[charge], row[tag], row[rt])
        parts.append('<text x="4" y="%d">%s</text>' % (y + CELL_H - 2, esc(label)))
        for i, name in enumerate(runs):
            text = row[score_col[name]]
            if not text:
                continue
            try:
                score = float(text)
            except ValueError:
                continue
            cells += 1
            parts.append('<rect class="cell" x="%d" y="%d" width="%d" height="%d" fill="%s">'
                         '<title>%s</title></rect>'
                         % (LABEL_W + CELL_W * i, y, CELL_W - 1, CELL_H - 1, band(score)[2],
                            esc("%s: m/z %s, z=%s, %s s, score %s, intensity %s"
                                % (name, row[mz], row[charge], row[rt], text,
                                   row[score_col[name] + 1]))))
    return ('<svg id="heatmap" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'data-cells="%d" data-rows="%d" data-runs="%d">%s</svg>'
            % (width, height, cells, len(rows), len(runs), "".join(parts)))


def page(runs, header, rows, failures, page_dir):
    out = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
           "<title>Vexilor: %d runs</title><style>%s</style></head><body>" % (len(runs), STYLE),
           "<h1>Vexilor: %d runs, %d species</h1>" % (len(runs), len(rows)),
           "<p>%s (one row per species, one score and intensity column per run)</p>"
           % link(page_dir, os.path.join(page_dir, "species_across_runs.tsv"),
                  "species_across_runs.tsv")]
    if failures:
        out.append("<h2>Failed runs (%d)</h2><table class=\"runs\"><tr><th>sample</th>"
                   "<th>run file</th><th>cause</th></tr>" % len(failures))
        for name, path, cause in failures:
            out.append("<tr class=\"failed\"><td>%s</td><td>%s</td><td>%s</td></tr>"
                       % (esc(name), esc(path), esc(cause)))
        out.append("</table>")
    out.append("<h2>Runs</h2><table class=\"runs\"><tr><th>sample</th><th>group</th>"
               "<th>run file</th><th>species</th><th>report</th><th>log</th></tr>")
    failed = {f[0] for f in failures}
    for run in runs:
        count = ""
        if run.name + "_score" in header:
            col = header.index(run.name + "_score")
            count = str(sum(1 for r in rows if r[col]))
        report = run.species_path[: -len("_species.tsv")] + "_report.html"
        out.append("<tr%s><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>"
                   % (' class="failed"' if run.name in failed else "", esc(run.name),
                      esc(run.group), esc(run.path), count,
                      # A failed run may have left the report of an earlier run.
                      link(page_dir, report, "report")
                      if os.path.isfile(report) and run.name not in failed else "",
                      link(page_dir, os.path.join(run.dir, "vexilor.log"), "log")))
    out.append("</table><h2>Species by run</h2><p class=\"legend\">score: %s</p>"
               % "".join('<span style="background:%s">%s</span>' % (c, esc(n))
                         for n, _, c in BANDS))
    out.append(heatmap(header, rows))
    out.append('<p id="check"></p><script>%s</script></body></html>\n' % CHECK)
    return "".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True, help="the cross-run table")
    parser.add_argument("--failed", required=True, help="the list of failed runs")
    parser.add_argument("--output", required=True, help="page to write")
    across_runs.add_run_arguments(parser)
    args = parser.parse_args(argv)
    runs = across_runs.runs_from_arguments(parser, args)
    try:
        header, rows = read_table(args.table)
        with open(args.failed, encoding="utf-8") as f:
            failures = [(line.rstrip("\n").split("\t") + ["", ""])[:3] for line in f
                        if line.strip()]
        page_dir = os.path.dirname(os.path.abspath(args.output))
        across_runs.write_file(args.output, page(runs, header, rows, failures, page_dir))
    except (OSError, UnicodeDecodeError, csv.Error, ValueError, IndexError) as e:
        parser.exit(1, "cannot make the index page: %s\n" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
