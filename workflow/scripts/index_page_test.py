import html.parser
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_page  # noqa: E402


class Elements(html.parser.HTMLParser):
    """Start tags with their attributes, and the text, of a page."""

    def __init__(self):
        super().__init__()
        self.tags, self.text = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The example run's HTML report, as the program writes it.
EXAMPLE_REPORT = os.path.join(SOURCE_DIR, "examples", "expected", "example_run_report.html")


def hostile_page(d):
    """Writes, under folder d, the page of three runs (one failed) whose names,
    paths, causes and tags hold markup; returns its path."""
    results = os.path.join(d, "results")
    for name in ("a", "b+1", "bad"):
        os.makedirs(os.path.join(results, name))
    open(os.path.join(results, "a", "run_a_report.html"), "w").close()
    open(os.path.join(results, "bad", "<script>x_report.html"), "w").close()
    table = os.path.join(results, "species_across_runs.tsv")
    with open(table, "w") as f:
        f.write("species\tmz\tcharge\ttag\trt_s\trt_min\truns\ta_score\ta_intensity\t"
                "b+1_score\tb+1_intensity\n"
                "1\t500.000000\t2\t<Br2>\t100.000\t1.6667\t2\t120.5\t1e+06\t-3.000\t2e+05\n"
                "2\t700.000000\t3\tBr&Cl\t80.000\t1.3333\t1\t\t\t55.000\t3e+05\n")
    failed = os.path.join(results, "failed.txt")
    with open(failed, "w") as f:
        f.write("bad\truns/<script>x.mzXML\texit status 1: failed to load "
                "<script>alert(1)</script>\n")
    output = os.path.join(results, "index.html")
    runs = []
    for name, group, path in (("a", "", "runs/run_a.mzXML"), ("b+1", "blank", "runs/b 1.mzML"),
                              ("bad", "", "runs/<script>x.mzXML")):
        runs += ["--run", name, group, path, os.path.join(results, name)]
    index_page.main(["--table", table, "--failed", failed, "--output", output] + runs)
    return output


def html_validate(paths):
    """html-validate's verdict on the pages, through the project's wrapper
    (HTML_VALIDATE): None where it is not installed, else (status, output)."""
    wrapper = os.environ.get("HTML_VALIDATE") or os.path.join(SOURCE_DIR, "tools", "html_validate.sh")
    done = subprocess.run([wrapper] + list(paths), capture_output=True, text=True)
    if done.returncode == 77:
        return None
    return done.returncode, done.stdout + done.stderr


class IndexPageTest(unittest.TestCase):
    def test_page(self):
        with tempfile.TemporaryDirectory() as d:
            output = hostile_page(d)
            with open(output, encoding="utf-8") as f:
                text = f.read()

        self.assertNotIn("<script>alert", text)
        self.assertNotIn("<script>x", text)
        self.assertNotIn("<Br2>", text)
        page = Elements()
        page.feed(text)
        links = [a["href"] for tag, a in page.tags if tag == "a"]
        self.assertEqual(links, ["species_across_runs.tsv", "a/run_a_report.html", "a/vexilor.log",
                                 "b%2B1/vexilor.log", "bad/vexilor.log"])
        self.assertFalse([a for tag, a in page.tags if tag in ("link", "img", "iframe")
                          or "src" in a], "the page must load nothing")
        [svg] = [a for tag, a in page.tags if tag == "svg"]
        cells = [a for tag, a in page.tags if tag == "rect" and a.get("class") == "cell"]
        self.assertEqual((svg["data-cells"], svg["data-rows"], svg["data-runs"]), ("3", "2", "2"))
        # Scores 120.5, -3 and 55 fall in the bands > 100, < 0 and 40-60.
        bands = {name: colour for name, _, colour in index_page.BANDS}
        self.assertEqual([c["fill"] for c in cells], [bands["> 100"], bands["< 0"], bands["40-60"]])
        joined = "".join(page.text)
        self.assertIn("failed to load <script>alert(1)</script>", joined)
        self.assertIn("500.000000  z=2  <Br2>  100.000 s", joined)
        # The page's own check shows nothing unless asked for (#check).
        self.assertIn('<p id="check" hidden></p>', text)
        self.assertNotIn("page check", text[: text.index("<script>")])

    def test_bands_are_the_reports(self):
        """Scores fall in the bands the HTML report puts them in, drawn in its
        colours (read from the example run's report)."""
        with open(EXAMPLE_REPORT, encoding="utf-8") as f:
            report = dict(re.findall(r"\.b(\d+)\{--c:(#[0-9a-f]{6})\}", f.read()))
        self.assertEqual(len(report), len(index_page.BANDS))
        for b in index_page.BANDS:
            with self.subTest(band=b[0]):
                self.assertEqual(b[2], report[str(index_page.band_index(b))])
        # Each band from its lower bound, as ScoreBands::bin with the
        # summary's defaults (base 0, step 20, 5 steps).
        cases = [(-0.001, "< 0"), (float("nan"), "< 0"), (float("-inf"), "< 0"), (0.0, "0-20"),
                 (19.999, "0-20"), (20.0, "20-40"), (99.999, "80-100"), (100.0, "> 100"),
                 (float("inf"), "> 100")]
        for score, name in cases:
            with self.subTest(score=score):
                self.assertEqual(index_page.band(score)[0], name)

    def test_page_passes_html_validate(self):
        with tempfile.TemporaryDirectory() as d:
            verdict = html_validate([hostile_page(d)])
        if verdict is None:
            self.skipTest("html-validate is not installed (tools/setup_pages.sh installs it)")
        self.assertEqual(verdict[0], 0, verdict[1])


class ClusteringTest(unittest.TestCase):
    def test_rows_that_vary_alike_sit_together(self):
        # Rows 0, 2 and 4 rise over the runs, 1 and 3 fall, 5 is flat.
        rows = [[1, 2, 3, 4], [4, 3, 2, 1], [2, 4, 6, 9], [9, 6, 3, 1], [1.1, 2, 3.2, 4], [5, 5, 5, 5]]
        order = index_page.cluster_order(rows)
        self.assertEqual(sorted(order), list(range(6)))
        place = {row: i for i, row in enumerate(order)}
        rising = [place[r] for r in (0, 2, 4)]
        self.assertEqual(max(rising) - min(rising), 2, order)
        self.assertEqual(abs(place[1] - place[3]), 1)

    def test_quantities_and_alignment_on_the_page(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "a"))
            os.makedirs(os.path.join(d, "b"))
            with open(os.path.join(d, "b", "rt_alignment.tsv"), "w") as f:
                f.write("observed_s\tcorrected_s\tanchor\n100.000\t140.000\tyes\n"
                        "200.000\t235.000\t\n300.000\t330.000\tdropped\n")
            runs = [index_page.across_runs.RunArg([n, "", "runs/%s.mzXML" % n, os.path.join(d, n)])
                    for n in ("a", "b")]
            header = ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs", "a_score", "a_intensity",
                      "b_score", "b_intensity"]
            rows = [["1", "500.0", "2", "Br", "100", "1.6", "2", "90", "1e6", "80", "1e6"]]
            quantities = (["molecule", "mz", "charges", "rt_s", "a_area", "b_area", "a_normalised"],
                          [["1", "500.0", "2", "100", "1000", "0", "1000"],
                           ["2", "600.0", "2,3", "200", "10", "20", "10"]])
            alignment = (["sample", "reference"], [["a", "yes"], ["b", "no"]])
            text = index_page.page(runs, header, rows, [], d, quantities, alignment)
        page = Elements()
        page.feed(text)
        [body] = [a for tag, a in page.tags if tag == "body"]
        self.assertEqual(body["data-alignments"], "1")  # the reference has no curve
        self.assertEqual(len([a for tag, a in page.tags if tag == "circle"]), 1)
        [qmap] = [a for tag, a in page.tags if tag == "svg" and a.get("id") == "quantity-map"]
        qcells = [a for tag, a in page.tags if tag == "rect" and a.get("class") == "qcell"]
        self.assertEqual((qmap["data-cells"], len(qcells)), ("4", 4))
        # log10(area + 1) from 0 (dark) to log10(1001) (light).
        self.assertIn(index_page.colour(0.0), [c["fill"] for c in qcells])
        self.assertIn(index_page.colour(1.0), [c["fill"] for c in qcells])


if __name__ == "__main__":
    unittest.main()
