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

# The summary's default score bands, best first, each from its lower bound
# (inclusive), in the colours the HTML report gives them: grey below 0, then
# from blue through yellow to dark red for the best.
BANDS = [("> 100", 100, "#960028"), ("80-100", 80, "#e64632"), ("60-80", 60, "#fda050"),
         ("40-60", 40, "#e6c85a"), ("20-40", 20, "#74add1"), ("0-20", 0, "#4575b4"),
         ("< 0", float("-inf"), "#8c8c8c")]

CELL_W, CELL_H = 16, 12
# The heatmap's text is 10 px monospace, whose characters are 6 px wide;
# a little more, so that no label is cut where a font runs wider.
CHAR_W = 6.2
# Run labels are written at 60 degrees up from the horizontal.
SIN60, COS60 = 0.866, 0.5

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; overflow-wrap: break-word; }
table.runs { border-collapse: collapse; }
table.runs td, table.runs th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
tr.failed td { background: #fde0dd; }
.scroll { overflow-x: auto; max-width: 100%; }
.legend span { display: inline-block; margin-right: 12px; }
.sw { display: inline-block; width: 12px; height: 12px; vertical-align: -1px; margin-right: 4px; }
svg text { font-size: 10px; font-family: monospace; }
@media (max-width: 640px) { body { margin: 8px; } }
""" + "".join(".b%d { background: %s; }\n" % (len(BANDS) - 1 - i, colour)
              for i, (_, _, colour) in enumerate(BANDS))

# Counts the heatmap's cells and compares them with the number the page was
# written with, so that a headless browser can confirm the page is whole;
# also the smallest text as rendered and the run labels that stick out of
# the heatmap. Only a page opened as index.html#check shows the result.
CHECK = """
(function () {
  if (window.location.hash !== '#check') return;
  var check = document.getElementById('check');
  var map = document.getElementById('heatmap');
  var found = map ? map.querySelectorAll('rect.cell').length : 0;
  var wanted = map ? Number(map.getAttribute('data-cells')) : 0;
  var clipped = 0;
  if (map) {
    var box = map.getBoundingClientRect();
    Array.prototype.forEach.call(map.querySelectorAll('text.run'), function (t) {
      var r = t.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.top < box.top - 0.5 || r.right > box.right + 0.5) clipped += 1;
    });
  }
  var smallest = Infinity;
  Array.prototype.forEach.call(document.body.getElementsByTagName('*'), function (el) {
    var own = Array.prototype.some.call(el.childNodes, function (n) {
      return n.nodeType === 3 && n.textContent.trim() !== '';
    });
    if (own && el.getClientRects().length > 0) {
      var px = parseFloat(getComputedStyle(el).fontSize);
      var m = el.getScreenCTM ? el.getScreenCTM() : null;
      smallest = Math.min(smallest, m ? px * Math.sqrt(Math.abs(m.a * m.d - m.b * m.c)) : px);
    }
  });
  check.dataset.cells = found;
  check.dataset.clippedLabels = clipped;
  check.dataset.textPx = smallest.toFixed(1);
  check.textContent = (found === wanted && clipped === 0 ? 'page check: ok, ' : 'page check FAILED: ') + found +
    ' cells of ' + wanted + ', ' + clipped + ' run labels cut, smallest text ' + smallest.toFixed(1) + ' px';
})();
"""


def esc(text):
    return html.escape(str(text), quote=True)


def link(page_dir, target, text):
    href = urllib.parse.quote(os.path.relpath(target, page_dir).replace(os.sep, "/"))
    return '<a href="%s">%s</a>' % (esc(href), esc(text))


def band(score):
    """The band of a score, as the HTML report bands it (not a number: the lowest)."""
    return next((b for b in BANDS if score >= b[1]), BANDS[-1])


def band_index(b):
    """A band's number in the report's classes: 0 the lowest."""
    return len(BANDS) - 1 - BANDS.index(b)


def read_table(path):
    with open(path, newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    return lines[0], lines[1:]


def text_width(text):
    return CHAR_W * len(text)


def heatmap(header, rows):
    runs = [c[: -len("_score")] for c in header if c.endswith("_score")]
    score_col = {r: header.index(r + "_score") for r in runs}
    mz, charge, tag, rt = (header.index(c) for c in ("mz", "charge", "tag", "rt_s"))
    labels = ["%s  z=%s  %s  %s s" % (row[mz], row[charge], row[tag], row[rt]) for row in rows]
    # Room for every label whole: the species' on the left, the runs' above
    # the cells and, for the last runs, to the right of them.
    label_w = int(max([text_width(t) for t in labels] + [0])) + 12
    head_h = int(max([text_width(r) * SIN60 for r in runs] + [0])) + 16
    width = label_w + CELL_W * len(runs) + 10
    for i, name in enumerate(runs):
        width = max(width, int(label_w + CELL_W * i + CELL_W // 2 + text_width(name) * COS60) + 12)
    height = head_h + CELL_H * len(rows) + 10
    parts = []
    cells = 0
    for i, name in enumerate(runs):
        x = label_w + CELL_W * i + CELL_W // 2
        parts.append('<text class="run" transform="translate(%d,%d) rotate(-60)">%s</text>'
                     % (x, head_h - 4, esc(name)))
    for j, (row, label) in enumerate(zip(rows, labels)):
        y = head_h + CELL_H * j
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
                         % (label_w + CELL_W * i, y, CELL_W - 1, CELL_H - 1, band(score)[2],
                            esc("%s: m/z %s, z=%s, %s s, score %s, intensity %s"
                                % (name, row[mz], row[charge], row[rt], text,
                                   row[score_col[name] + 1]))))
    return ('<div class="scroll"><svg id="heatmap" xmlns="http://www.w3.org/2000/svg" width="%d" '
            'height="%d" data-cells="%d" data-rows="%d" data-runs="%d">%s</svg></div>'
            % (width, height, cells, len(rows), len(runs), "".join(parts)))


def page(runs, header, rows, failures, page_dir):
    out = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>Vexilor: %d runs</title><style>%s</style></head><body>" % (len(runs), STYLE),
           "<h1>Vexilor: %d runs, %d species</h1>" % (len(runs), len(rows)),
           "<p>%s (one row per species, one score and intensity column per run)</p>"
           % link(page_dir, os.path.join(page_dir, "species_across_runs.tsv"),
                  "species_across_runs.tsv")]
    if failures:
        out.append("<h2>Failed runs (%d)</h2><div class=\"scroll\"><table class=\"runs\"><thead><tr>"
                   "<th>sample</th><th>run file</th><th>cause</th></tr></thead><tbody>" % len(failures))
        for name, path, cause in failures:
            out.append("<tr class=\"failed\"><td>%s</td><td>%s</td><td>%s</td></tr>"
                       % (esc(name), esc(path), esc(cause)))
        out.append("</tbody></table></div>")
    out.append("<h2>Runs</h2><div class=\"scroll\"><table class=\"runs\"><thead><tr><th>sample</th>"
               "<th>group</th><th>run file</th><th>species</th><th>report</th><th>log</th></tr></thead>"
               "<tbody>")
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
    out.append("</tbody></table></div><h2>Species by run</h2><p class=\"legend\">score: %s</p>"
               % "".join('<span><i class="sw b%d"></i>%s</span>' % (band_index(b), esc(b[0]))
                         for b in BANDS))
    out.append(heatmap(header, rows))
    out.append('<p id="check" hidden></p><script>%s</script></body></html>\n' % CHECK)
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
