#!/usr/bin/env python3
"""Writes the study's index page: every run with links to its report and
log, the failed runs with their causes, a heatmap of the cross-run table
(species by runs, coloured by score), each run's retention-time correction
against its anchors, and the quantity table as a heat map (log areas, rows
ordered by hierarchical clustering: average linkage on correlation
distance).

The page is one file with no network access: styles inline, the heatmap as
inline SVG. Every name and path is HTML-escaped, and links are relative to
the page's folder, so the results folder can be moved or archived whole.
"""

import argparse
import csv
import html
import os
import sys
import math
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
.plots { display: flex; flex-wrap: wrap; }
.qlow { background: #440154; }
.qhigh { background: #fde725; }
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
  var count = function (id, cls) {
    var map = document.getElementById(id);
    return map ? [map.querySelectorAll('rect.' + cls).length, Number(map.getAttribute('data-cells'))]
               : [0, 0];
  };
  var scores = count('heatmap', 'cell'), areas = count('quantity-map', 'qcell');
  var curves = document.querySelectorAll('svg.alignment').length;
  var wantedCurves = Number(document.body.getAttribute('data-alignments'));
  var map = document.getElementById('heatmap');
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
  var ok = scores[0] === scores[1] && areas[0] === areas[1] && curves === wantedCurves && clipped === 0;
  check.dataset.cells = scores[0];
  check.dataset.clippedLabels = clipped;
  check.dataset.textPx = smallest.toFixed(1);
  check.textContent = (ok ? 'page check: ok, ' : 'page check FAILED: ') + scores[0] + ' cells of ' + scores[1] +
    ', ' + areas[0] + ' areas of ' + areas[1] + ', ' + curves + ' alignments of ' + wantedCurves + ', ' +
    clipped + ' run labels cut, smallest text ' + smallest.toFixed(1) + ' px';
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


def map_room(labels, columns):
    """Room for every label whole, as (label width, head height, width,
    height) of a map of cells: the rows' labels on the left, the columns'
    above the cells and, for the last columns, to the right of them."""
    label_w = int(max([text_width(t) for t in labels] + [0])) + 12
    head_h = int(max([text_width(c) * SIN60 for c in columns] + [0])) + 16
    width = label_w + CELL_W * len(columns) + 10
    for i, name in enumerate(columns):
        width = max(width, int(label_w + CELL_W * i + CELL_W // 2 + text_width(name) * COS60) + 12)
    return label_w, head_h, width, head_h + CELL_H * len(labels) + 10


def heatmap(header, rows):
    runs = [c[: -len("_score")] for c in header if c.endswith("_score")]
    score_col = {r: header.index(r + "_score") for r in runs}
    mz, charge, tag, rt = (header.index(c) for c in ("mz", "charge", "tag", "rt_s"))
    labels = ["%s  z=%s  %s  %s s" % (row[mz], row[charge], row[tag], row[rt]) for row in rows]
    label_w, head_h, width, height = map_room(labels, runs)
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


def cluster_order(matrix):
    """Leaf order of average-linkage clustering of the rows on correlation
    distance (1 - Pearson r; 1 against a row that does not vary)."""
    n = len(matrix)
    if n < 3:
        return list(range(n))
    # Only a page with quantities needs NumPy.
    import numpy as np

    x = np.asarray(matrix, dtype=float)
    x = x - x.mean(axis=1, keepdims=True)
    norm = np.sqrt((x * x).sum(axis=1))
    flat = norm == 0
    x[~flat] /= norm[~flat, None]
    dist = 1 - x @ x.T
    dist[flat, :] = 1
    dist[:, flat] = 1
    np.fill_diagonal(dist, np.inf)
    size = np.ones(n)
    members = {i: [i] for i in range(n)}
    active = np.ones(n, dtype=bool)
    for _ in range(n - 1):
        masked = np.where(active[:, None] & active[None, :], dist, np.inf)
        a, b = np.unravel_index(np.argmin(masked), masked.shape)
        a, b = min(a, b), max(a, b)
        # The merged cluster's distance to every other: the size-weighted mean.
        merged = (dist[a] * size[a] + dist[b] * size[b]) / (size[a] + size[b])
        dist[a, :] = merged
        dist[:, a] = merged
        dist[a, a] = np.inf
        active[b] = False
        size[a] += size[b]
        members[a] = members[a] + members.pop(b)
    return members[int(np.flatnonzero(active)[0])]


def colour(fraction):
    """Dark blue through teal to yellow for 0..1."""
    stops = [(0.0, (68, 1, 84)), (0.5, (33, 145, 140)), (1.0, (253, 231, 37))]
    f = min(max(fraction, 0.0), 1.0)
    for (f0, c0), (f1, c1) in zip(stops, stops[1:]):
        if f <= f1:
            t = (f - f0) / (f1 - f0)
            return "#%02x%02x%02x" % tuple(int(round(a + (b - a) * t)) for a, b in zip(c0, c1))
    return "#%02x%02x%02x" % stops[-1][1]


def quantity_map(header, rows):
    names = [c[: -len("_area")] for c in header if c.endswith("_area")]
    if not rows or not names:
        return '<svg id="quantity-map" xmlns="http://www.w3.org/2000/svg" data-cells="0"></svg>'
    cols = [header.index(n + "_area") for n in names]
    logs = [[math.log10(float(r[c]) + 1) for c in cols] for r in rows]
    order = cluster_order(logs)
    low = min(min(v) for v in logs)
    high = max(max(v) for v in logs)
    scale = high - low if high > low else 1.0
    mz, charges, rt = (header.index(c) for c in ("mz", "charges", "rt_s"))
    labels = ["%s  z=%s  %s s" % (row[mz], row[charges], row[rt]) for row in rows]
    label_w, head_h, width, height = map_room(labels, names)
    parts = ['<text class="run" transform="translate(%d,%d) rotate(-60)">%s</text>'
             % (label_w + CELL_W * i + CELL_W // 2, head_h - 4, esc(n)) for i, n in enumerate(names)]
    for j, m in enumerate(order):
        y = head_h + CELL_H * j
        row = rows[m]
        parts.append('<text x="4" y="%d">%s</text>' % (y + CELL_H - 2, esc(labels[m])))
        for i, name in enumerate(names):
            parts.append('<rect class="qcell" x="%d" y="%d" width="%d" height="%d" fill="%s">'
                         '<title>%s</title></rect>'
                         % (label_w + CELL_W * i, y, CELL_W - 1, CELL_H - 1,
                            colour((logs[m][i] - low) / scale),
                            esc("%s: m/z %s, area %s" % (name, row[mz], row[cols[i]]))))
    return ('<svg id="quantity-map" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'data-cells="%d">%s</svg><p class="legend">log10(area + 1): <span><i class="sw qlow"></i>%.1f'
            '</span><span><i class="sw qhigh"></i>%.1f</span></p>'
            % (width, height, len(rows) * len(names), "".join(parts), low, high))


def alignment_plot(name, path):
    """One run's correction: time difference to the reference against the
    run's own time, the curve through its species, its anchors as dots
    (dropped anchors as crosses)."""
    try:
        header, points = read_table(path)
    except (OSError, IndexError):
        return ""
    if not header or len(header) < 3:
        return ""
    obs = [float(p[0]) for p in points]
    diff = [float(p[1]) - float(p[0]) for p in points]
    w, h, pad = 320, 160, 30
    if not obs:
        return ""
    x0, x1 = min(obs), max(obs)
    y0, y1 = min(diff + [0.0]), max(diff + [0.0])
    sx = (w - 2 * pad) / ((x1 - x0) or 1)
    sy = (h - 2 * pad) / ((y1 - y0) or 1)

    def px(x, y):
        return pad + (x - x0) * sx, h - pad - (y - y0) * sy

    line = " ".join("%.1f,%.1f" % px(x, y) for x, y in zip(obs, diff))
    marks = []
    for p, x, y in zip(points, obs, diff):
        if p[2] == "yes":
            marks.append('<circle cx="%.1f" cy="%.1f" r="2" fill="#1a9850"/>' % px(x, y))
        elif p[2] == "dropped":
            cx, cy = px(x, y)
            marks.append('<path d="M%.1f %.1fl4 4m0 -4l-4 4" stroke="#d73027"/>' % (cx - 2, cy - 2))
    return ('<figure><svg class="alignment" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d">'
            '<polyline fill="none" stroke="#333" points="%s"/>%s'
            '<text x="%d" y="12">%s</text><text x="%d" y="%d">%.0f s</text><text x="%d" y="%d">%.0f s</text>'
            '<text x="2" y="%d">%+.0f s</text><text x="2" y="%d">%+.0f s</text></svg></figure>'
            % (w, h, line, "".join(marks), pad, esc(name), pad, h - 8, x0, w - pad - 30, h - 8, x1,
               h - pad, y0, pad, y1))


def page(runs, header, rows, failures, page_dir, quantities=None, alignment=None):
    plots = []
    if alignment is not None:
        for r in alignment[1]:
            run = next((x for x in runs if x.name == r[0]), None)
            if run is not None and r[1] != "yes":
                plot = alignment_plot(run.name, os.path.join(run.dir, "rt_alignment.tsv"))
                if plot:
                    plots.append(plot)
    out = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           '<title>Vexilor: %d runs</title><style>%s</style></head><body data-alignments="%d">'
           % (len(runs), STYLE, len(plots)),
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
    out.append("</tbody></table></div>")
    if alignment is not None:
        reference = next((r[0] for r in alignment[1] if r[1] == "yes"), "")
        out.append("<h2>Retention-time alignment</h2><p>%s: each run's times corrected to those of "
                   "the reference run %s; the curve is the correction minus the identity (seconds "
                   "to add), dots the anchors, crosses the anchors taken as wrong.</p>"
                   % (link(page_dir, os.path.join(page_dir, "alignment.tsv"), "alignment.tsv"),
                      esc(reference)))
        out.append("<div class=\"scroll\"><table class=\"runs\"><thead><tr>%s</tr></thead><tbody>%s"
                   "</tbody></table></div>"
                   % ("".join("<th>%s</th>" % esc(c) for c in alignment[0]),
                      "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % esc(v) for v in r)
                              for r in alignment[1])))
        out.append('<div class="plots">%s</div>' % "".join(plots))
    out.append("<h2>Species by run</h2><p class=\"legend\">score: %s</p>"
               % "".join('<span><i class="sw b%d"></i>%s</span>' % (band_index(b), esc(b[0]))
                         for b in BANDS))
    out.append(heatmap(header, rows))
    if quantities is not None:
        out.append("<h2>Quantities</h2><p>%s: molecules by runs, the extracted area of each, raw "
                   "and normalised (by the median log ratio of the anchors' areas to the reference "
                   "run's); below the raw areas, rows ordered by average-linkage clustering on "
                   "correlation distance</p>"
                   % link(page_dir, os.path.join(page_dir, "quantities.tsv"), "quantities.tsv"))
        out.append(quantity_map(*quantities))
    out.append('<p id="check" hidden></p><script>%s</script></body></html>\n' % CHECK)
    return "".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True, help="the cross-run table")
    parser.add_argument("--failed", required=True, help="the list of failed runs")
    parser.add_argument("--output", required=True, help="page to write")
    parser.add_argument("--quantities", help="the quantity table")
    parser.add_argument("--alignment", help="the alignment summary")
    across_runs.add_run_arguments(parser)
    args = parser.parse_args(argv)
    runs = across_runs.runs_from_arguments(parser, args)
    try:
        header, rows = read_table(args.table)
        with open(args.failed, encoding="utf-8") as f:
            failures = [(line.rstrip("\n").split("\t") + ["", ""])[:3] for line in f
                        if line.strip()]
        page_dir = os.path.dirname(os.path.abspath(args.output))
        quantities = read_table(args.quantities) if args.quantities else None
        alignment = read_table(args.alignment) if args.alignment else None
        across_runs.write_file(args.output, page(runs, header, rows, failures, page_dir,
                                                 quantities, alignment))
    except (OSError, UnicodeDecodeError, csv.Error, ValueError, IndexError) as e:
        parser.exit(1, "cannot make the index page: %s\n" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
