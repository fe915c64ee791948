import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402

HEADER = ("rank\tmz_lightest\tmz_most_intense\tcharge\trt_best_s\tmatches\tintensity\tscore\t"
          "tag\tpts_linear_error")


def species(run, mz, score=50.0, charge=2, tag="Dibromide", rt=100.0):
    return across_runs.Species(run, mz, charge, tag, rt, score, "%.3f" % score, "1e+06")


def members(rows):
    """Each row as the sorted (run, m/z) of its members."""
    return [sorted((s.run, s.mz) for s in row.members.values()) for row in rows]


class JoinTest(unittest.TestCase):
    # Tolerance 0.025 (the built-in m/z tolerance) and a 60 s window.
    CASES = [
        ("same species in two runs",
         [[species(0, 500.000)], [species(1, 500.010)]],
         [[(0, 500.000), (1, 500.010)]]),
        ("close in m/z, within the tolerance",
         [[species(0, 500.000)], [species(1, 500.025)]],
         [[(0, 500.000), (1, 500.025)]]),
        ("close in m/z, beyond the tolerance",
         [[species(0, 500.000)], [species(1, 500.026)]],
         [[(0, 500.000)], [(1, 500.026)]]),
        ("two species close in m/z, both in two runs",
         [[species(0, 500.000, score=90), species(0, 500.020, score=60)],
          [species(1, 500.001, score=85), species(1, 500.021, score=55)]],
         [[(0, 500.000), (1, 500.001)], [(0, 500.020), (1, 500.021)]]),
        ("different charge",
         [[species(0, 500.000, charge=2)], [species(1, 500.000, charge=3)]],
         [[(0, 500.000)], [(1, 500.000)]]),
        ("different tag",
         [[species(0, 500.000, tag="Dibromide")], [species(1, 500.000, tag="Dichloride")]],
         [[(0, 500.000)], [(1, 500.000)]]),
        ("at the edge of the time window",
         [[species(0, 500.0, rt=100.0)], [species(1, 500.0, rt=160.0)]],
         [[(0, 500.0), (1, 500.0)]]),
        ("outside the time window",
         [[species(0, 500.0, rt=100.0)], [species(1, 500.0, rt=160.5)]],
         [[(0, 500.0)], [(1, 500.0)]]),
        ("never two species of one run in a row",
         [[species(0, 500.000), species(0, 500.010)]],
         [[(0, 500.000)], [(0, 500.010)]]),
        # Greedy from the top score: 500.018 joins 500.000 (score 90) before
        # 500.020 (score 50), although 500.020 is closer; 500.020 then finds
        # the row taken by its own run.
        ("greedy by descending score",
         [[species(0, 500.000, score=90), species(0, 500.020, score=50)],
          [species(1, 500.018, score=80)]],
         [[(0, 500.000), (1, 500.018)], [(0, 500.020)]]),
        ("a species joins the nearest fitting row",
         [[species(0, 500.000, score=90), species(0, 500.030, score=80)],
          [species(1, 500.020, score=10)]],
         [[(0, 500.000)], [(0, 500.030), (1, 500.020)]]),
        ("rows by consensus m/z, species of three runs",
         [[species(0, 900.0), species(0, 300.0)], [species(1, 600.0), species(1, 300.01)],
          [species(2, 900.01)]],
         [[(0, 300.0), (1, 300.01)], [(1, 600.0)], [(0, 900.0), (2, 900.01)]]),
        ("no runs", [], []),
    ]

    def test_cases(self):
        for name, tables, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(members(across_runs.join_species(tables, 0.025, 60)), expected)

    def test_consensus_is_the_score_weighted_mean(self):
        # (m/z, time, score) of the members -> consensus m/z and time.
        cases = [
            ([(500.000, 100.0, 30), (500.010, 140.0, 10)], 500.0025, 110.0),
            # Members at or below 0 weigh nothing beside one above 0 ...
            ([(500.000, 100.0, 20), (500.010, 140.0, -10)], 500.000, 100.0),
            # ... and take the plain mean when none is above 0.
            ([(500.000, 100.0, -5), (500.010, 140.0, -10)], 500.005, 120.0),
        ]
        for given, mz, rt in cases:
            with self.subTest(given=given):
                tables = [[species(run, m, score=score, rt=t)] for run, (m, t, score) in
                          enumerate(given)]
                [row] = across_runs.join_species(tables, 0.025, 60)
                self.assertAlmostEqual(row.mz, mz, places=9)
                self.assertAlmostEqual(row.rt, rt, places=9)

    def test_the_index_finds_what_a_search_of_every_row_finds(self):
        # Rows are looked up by m/z bins; a plain search of all rows with the
        # same rules must give the same rows on crowded random input.
        def plain_join(tables, tolerance, window):
            rows = []
            order = sorted(((s, run, i) for run, t in enumerate(tables) for i, s in enumerate(t)),
                           key=lambda x: (-x[0].score, x[1], x[2]))
            for s, _, _ in order:
                fits = [((abs(r.mz - s.mz), abs(r.rt - s.rt)), n, r) for n, r in enumerate(rows)
                        if r.charge == s.charge and r.tag == s.tag and s.run not in r.members
                        and abs(r.mz - s.mz) <= tolerance + across_runs.SLACK
                        and abs(r.rt - s.rt) <= window + across_runs.SLACK]
                if fits:
                    min(fits, key=lambda f: (f[0], f[1]))[2].add(s)
                else:
                    rows.append(across_runs.Row())
                    rows[-1].add(s)
            rows.sort(key=lambda r: (r.mz, r.charge, r.tag, r.rt))
            return rows

        random = __import__("random").Random(14)
        for trial in range(20):
            tables = [[species(run, 500 + random.uniform(0, 0.3), score=random.uniform(-20, 100),
                               charge=random.choice((2, 3)), rt=random.uniform(0, 200))
                       for _ in range(random.randint(0, 12))] for run in range(6)]
            with self.subTest(trial=trial):
                self.assertEqual(members(across_runs.join_species(tables, 0.025, 60)),
                                 members(plain_join(tables, 0.025, 60)))


class TableTextTest(unittest.TestCase):
    def test_columns_cells_and_blank_flag(self):
        tables = [[species(0, 500.0, score=60)], [species(1, 500.01, score=20), species(1, 700.0)]]
        rows = across_runs.join_species(tables, 0.025, 60)
        cases = [
            (None, ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs"],
             [[], []]),
            ([1], ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs", "in_blank"],
             [["yes"], ["yes"]]),
            ([0], ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs", "in_blank"],
             [["yes"], ["no"]]),
            # The sheet names a blank, but no blank run could be read.
            ([], ["species", "mz", "charge", "tag", "rt_s", "rt_min", "runs", "in_blank"],
             [[""], [""]]),
        ]
        for blank_runs, first_columns, flags in cases:
            with self.subTest(blank_runs=blank_runs):
                lines = [line.split("\t") for line in
                         across_runs.table_text(rows, ["b", "a"], blank_runs).splitlines()]
                n = len(first_columns)
                self.assertEqual(lines[0], first_columns + ["b_score", "b_intensity", "a_score",
                                                            "a_intensity"])
                self.assertEqual(lines[1][:n], ["1", "500.002500", "2", "Dibromide", "100.000",
                                                "1.6667", "2"] + flags[0])
                self.assertEqual(lines[1][n:], ["60.000", "1e+06", "20.000", "1e+06"])
                self.assertEqual(lines[2][:n], ["2", "700.000000", "2", "Dibromide", "100.000",
                                                "1.6667", "1"] + flags[1])
                self.assertEqual(lines[2][n:], ["", "", "50.000", "1e+06"])


class ReadSpeciesTest(unittest.TestCase):
    GOOD = "1\t500.25\t501.25\t2\t100.5\t7\t2.5e+06\t88.100\tDibromide\t3.000"

    def read(self, text):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x_species.tsv")
            with open(path, "wb") as f:
                f.write(text.encode("utf-8", "surrogateescape"))
            return across_runs.read_species(path, 3)

    def test_good_table(self):
        [s] = self.read(HEADER + "\n" + self.GOOD + "\n")
        self.assertEqual((s.run, s.mz, s.charge, s.tag, s.rt, s.score, s.score_text,
                          s.intensity_text),
                         (3, 500.25, 2, "Dibromide", 100.5, 88.1, "88.100", "2.5e+06"))
        self.assertEqual(self.read(HEADER + "\n"), [])

    def test_malformed_tables(self):
        cases = [
            ("", "is empty"),
            ("rank\tmz_lightest\tcharge\n1\t500\t2\n",
             "lacks the columns tag, rt_best_s, score, intensity"),
            (HEADER + "\n" + self.GOOD + "\textra\n", "line 2 has 11 fields, the header 10"),
            (HEADER + "\n" + self.GOOD.replace("\t2\t", "\t2.5\t", 1) + "\n",
             "line 2: a number does not read as one"),
            (HEADER + "\n" + self.GOOD.replace("88.100", "nan") + "\n",
             "line 2: a number is not finite"),
            (HEADER + "\n\udcff\n", "cannot read species table"),
        ]
        for text, message in cases:
            with self.subTest(message):
                with self.assertRaises(across_runs.TableError) as caught:
                    self.read(text)
                self.assertIn(message, str(caught.exception))


class ReadExtractedTest(unittest.TestCase):
    """A cell's quantity is the extraction's peak area, not the window's."""

    def read(self, text):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x_extracted.tsv")
            with open(path, "w") as f:
                f.write(text)
            return across_runs.read_extracted(path)

    def test_the_peak_area_is_taken(self):
        text = ("id\tpresent\tapex_rt_s\tarea_strongest\tmz_strongest\tpeak_start_s\tpeak_end_s\tarea_peak\n"
                "r1\tyes\t30.000\t5e+06\t500.5\t12.000\t48.000\t2.5e+06\n"
                "r2\tno\t\t0\t600.5\t\t\t0\n")
        self.assertEqual(self.read(text), {"r1": (2.5e6, True), "r2": (0.0, False)})

    def test_refused(self):
        cases = [
            ("id\tpresent\tapex_rt_s\tarea_strongest\nr1\tyes\t30\t5e+06\n", "lacks the columns area_peak"),
            ("id\tpresent\tarea_peak\nr1\tyes\tmuch\n", "area [much] of [r1] is not a number"),
        ]
        for text, message in cases:
            with self.subTest(message):
                with self.assertRaises(across_runs.TableError) as caught:
                    self.read(text)
                self.assertIn(message, str(caught.exception))


class MainTest(unittest.TestCase):
    """The program on a results folder: runs that succeeded, failed, or left
    no usable table."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def add_run(self, name, status, species_rows=None, log="", file_name=None):
        folder = os.path.join(self.dir, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "status"), "w") as f:
            f.write(status)
        with open(os.path.join(folder, "vexilor.log"), "w") as f:
            f.write(log)
        file_name = file_name or name + ".mzXML"
        if species_rows is not None:
            base = file_name.split(".")[0]
            with open(os.path.join(folder, base + "_species.tsv"), "w") as f:
                f.write(HEADER + "\n" + "".join(r + "\n" for r in species_rows))
        return ["--run", name, "blank" if name.startswith("blank") else "",
                "runs/" + file_name, folder]

    def row(self, mz, score):
        return "1\t%s\t0\t2\t100\t5\t1e+06\t%s\tDibromide\t0" % (mz, score)

    def test_table_and_failed_runs(self):
        args = (self.add_run("s2", "ok\n", [self.row(500.0, 80), self.row(800.0, 10)],
                             file_name="s2.mzML.gz")
                + self.add_run("crashed", "failed\nexit status 1\n", log=
                               "loading ...\nerror declared in file [x] at line 3\n"
                               "failed to load mzxml file named [runs/crashed.mzXML]: truncated\n")
                + self.add_run("s1", "ok\n", [self.row(500.01, 40)])
                + self.add_run("blank1", "ok\n", [self.row(800.0, 5)])
                + self.add_run("notable", "ok\n")
                + self.add_run("broken", "ok\n", ["1\t2"]))
        table, failed = os.path.join(self.dir, "t.tsv"), os.path.join(self.dir, "f.txt")
        self.assertEqual(across_runs.main(["--mz-tolerance", "0.025", "--rt-window", "60",
                                           "--table", table, "--failed", failed] + args), 0)
        with open(table) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(lines[0][6:], ["runs", "in_blank", "s2_score", "s2_intensity",
                                        "s1_score", "s1_intensity", "blank1_score",
                                        "blank1_intensity"])
        self.assertEqual([line[1] for line in lines[1:]], ["500.003333", "800.000000"])
        self.assertEqual([line[6:] for line in lines[1:]],
                         [["2", "no", "80", "1e+06", "40", "1e+06", "", ""],
                          ["2", "yes", "10", "1e+06", "", "", "5", "1e+06"]])
        with open(failed) as f:
            failures = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual([x[:2] for x in failures], [["crashed", "runs/crashed.mzXML"],
                                                     ["notable", "runs/notable.mzXML"],
                                                     ["broken", "runs/broken.mzXML"]])
        self.assertEqual(failures[0][2], "exit status 1: failed to load mzxml file named "
                                         "[runs/crashed.mzXML]: truncated")
        self.assertIn("no species table", failures[1][2])
        self.assertIn("line 2 has 2 fields", failures[2][2])


class MoleculeTableTest(unittest.TestCase):
    def test_charge_states_summed_and_gaps_filled(self):
        def sp(run, rank, score, verdict, found_by="search"):
            s = across_runs.Species(run, 500.0, 2, "Dibromide", 100.0, score, "%.3f" % score, "1e+06",
                                    rank=rank, verdict=verdict, found_by=found_by)
            return s
        # Run a holds the molecule at z 2 and z 3; run b at z 3 alone, found
        # by the second look; run c not at all.
        species_by_rank = [{"1": sp(0, "1", 90, "likely"), "2": sp(0, "2", 70, "doubtful")},
                           {"4": sp(1, "4", 60, "tag", "second_look")}, {}]
        rows = [{"row": "r1", "molecule": "1", "mz": "1000.500000", "charge": "2", "tag": "Dibromide",
                 "rt_s": "100.000", "anchor": "no", "a_rank": "1", "b_rank": "", "c_rank": ""},
                {"row": "r2", "molecule": "1", "mz": "667.336000", "charge": "3", "tag": "Dibromide",
                 "rt_s": "101.000", "anchor": "no", "a_rank": "2", "b_rank": "4", "c_rank": ""}]
        extracted = [{"r1": (300.0, True), "r2": (100.0, True)}, {"r1": (50.0, False), "r2": (150.0, True)},
                     {"r1": (0.0, False), "r2": (0.0, False)}]
        text = across_runs.molecule_table_text(across_runs.molecules_from_rows(rows), ["a", "b", "c"],
                                               species_by_rank, extracted, None)
        [header, line] = [l.split("\t") for l in text.splitlines()]
        row = dict(zip(header, line))
        # The row found in most runs stands for the molecule.
        self.assertEqual((row["mz"], row["charge"], row["charges"], row["runs"]), ("667.336000", "3", "2,3", "2"))
        self.assertEqual((row["a_score"], row["a_intensity"], row["b_score"], row["c_score"]),
                         ("90.000", "2e+06", "60.000", ""))
        self.assertEqual([row[n + "_area"] for n in "abc"], ["400", "200", "0"])
        self.assertEqual([row[n + "_filled"] for n in "abc"], ["no", "no", "yes"])
        self.assertEqual([row[n + "_verdict"] for n in "abc"], ["likely", "tag", "none"])
        self.assertEqual((row["verdict"], row["runs_tag"]), ("tag", "1"))


if __name__ == "__main__":
    unittest.main()
