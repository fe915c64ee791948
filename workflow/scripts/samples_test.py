import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samples  # noqa: E402


class SamplesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cwd = os.getcwd()
        os.chdir(self.tmp.name)
        os.makedirs("runs")
        for name in ("b.mzXML", "a.mzML.gz", "C.MZXML", "-x.mzxml", "notes.txt", ".hidden.mzXML",
                     "._a.mzXML"):
            open(os.path.join("runs", name), "w").close()
        os.makedirs("runs/folder.mzXML")

    def tearDown(self):
        os.chdir(self.cwd)
        self.tmp.cleanup()

    def sheet(self, text):
        with open("samples.tsv", "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return samples.runs_from_sheet("samples.tsv")

    def test_sheet_rows_in_sheet_order(self):
        runs = self.sheet("# study 7\nsample\tgroup\tpath\r\n\r\nz1\tblank\truns/b.mzXML\r\n"
                          "# skipped\na1\t\truns/a.mzML.gz\n m \t QC \t runs/-x.mzxml \n")
        self.assertEqual([(r.name, r.path, r.group, r.base, r.is_blank) for r in runs],
                         [("z1", "runs/b.mzXML", "blank", "b", True),
                          ("a1", "runs/a.mzML.gz", "", "a", False),
                          ("m", "runs/-x.mzxml", "QC", "-x", False)])
        [run] = self.sheet("\ufeffSample\tPath\nx\t-x.mzxml\n".replace("-x.mzxml", "runs/b.mzXML"))
        self.assertEqual((run.name, run.group), ("x", ""))

    def test_a_path_that_looks_like_an_option_gets_a_folder(self):
        os.chdir("runs")
        [run] = self.sheet("sample\tpath\nx\t-x.mzxml\n")
        self.assertEqual(run.path, "./-x.mzxml")

    def test_rejected_sheets(self):
        cases = [
            ("", "is empty"),
            ("name\tfile\nx\truns/b.mzXML\n", "the header must name the columns sample and path"),
            ("sample\tpath\n\truns/b.mzXML\n", "line 2: the sample name is empty"),
            ("sample\tpath\nx\t\n", "line 2: sample [x] has no path"),
            ("sample\tpath\nx\truns/b.mzXML\tblank\n", "line 2 has 3 fields, the header 2"),
            ("sample\tpath\n../x\truns/b.mzXML\n", "sample name [../x] starts with a dot"),
            ("sample\tpath\na/b\truns/b.mzXML\n", "sample name [a/b] holds '/'"),
            ("sample\tpath\n$(rm -rf ~)\truns/b.mzXML\n",
             "holds ' ' '$' '(' ')' '~'; use letters, digits and _ . + - only"),
            ("sample\tpath\nlogs\truns/b.mzXML\n", "sample name [logs] is a name the workflow uses"),
            ("sample\tpath\nx\truns/b.mzXML\ny\truns/b.mzXML\nx\truns/C.MZXML\n",
             "two runs have the sample name [x]: [runs/b.mzXML] and [runs/C.MZXML]"),
            ("sample\tpath\nRun\truns/b.mzXML\nrun\truns/C.MZXML\n",
             "two runs have the sample name [run]"),
            ("sample\tpath\nx\truns/missing.mzXML\n",
             "run file [runs/missing.mzXML] of sample [x] does not exist"),
            ("sample\tpath\nx\truns/folder.mzXML\n", "does not exist or is not a file"),
            ("sample\tpath\nx\truns/notes.txt\n", "does not end in .mzXML or .mzML"),
            ("sample\tpath\nx\truns/b.mzXML\x1b[2J\n", "holds a control character"),
            ("sample\tpath\n# only comments\n", "names no runs"),
        ]
        for text, message in cases:
            with self.subTest(message):
                with self.assertRaises(samples.SampleError) as caught:
                    self.sheet(text)
                self.assertIn(message, str(caught.exception))

    def test_folder_in_file_name_order(self):
        runs = samples.runs_from_folder("runs")
        self.assertEqual([(r.name, r.path) for r in runs],
                         [("-x", "runs/-x.mzxml"), ("C", "runs/C.MZXML"),
                          ("a", "runs/a.mzML.gz"), ("b", "runs/b.mzXML")])

    def test_rejected_folders(self):
        cases = [
            (["index.html.mzML"], "file [index.html.mzML]: sample name [index.html] is a name "
                                  "the workflow uses"),
            (["run 1.mzXML"], "file [run 1.mzXML]: sample name [run 1] holds ' '; use letters"),
            (["x.mzXML", "X.mzML"], "two runs have the sample name [x]"),
            (["notes.txt", ".x.mzXML"], "holds no .mzXML or .mzML files"),
            (None, "cannot list the runs folder"),
        ]
        for n, (files, message) in enumerate(cases):
            with self.subTest(message):
                folder = "case%d" % n
                for name in files or []:
                    os.makedirs(folder, exist_ok=True)
                    open(os.path.join(folder, name), "w").close()
                with self.assertRaises(samples.SampleError) as caught:
                    samples.runs_from_folder(folder)
                self.assertIn(message, str(caught.exception))

    def test_data_base(self):
        cases = [("run.mzXML", "run"), ("Run.MZML", "Run"), ("a.b.mzxml.gz", "a.b"),
                 ("run.mzML.GZ", "run"), (".mzXML", None), ("run.mzXML.bak", None),
                 ("run.gz", None), ("run.mzxml.gz.gz", None)]
        for name, base in cases:
            with self.subTest(name):
                self.assertEqual(samples.data_base(name), base)


if __name__ == "__main__":
    unittest.main()
