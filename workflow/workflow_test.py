"""The workflow as users run it: snakemake on generated example runs, with
the vexilor under test. Needs VEXILOR, MAKE_EXAMPLE_RUNS and SNAKEMAKE in
the environment (CTest sets them); exits with 77, which CTest reports as a
skip, when something it needs is missing (snakemake itself only where
VEXILOR_REQUIRE_SNAKEMAKE is not 1)."""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SNAKEFILE = os.path.join(SOURCE_DIR, "workflow", "Snakefile")
PROFILE = os.path.join(SOURCE_DIR, "workflow", "profiles", "slurm")
VEXILOR = os.environ.get("VEXILOR", "")
MAKE_EXAMPLE_RUNS = os.environ.get("MAKE_EXAMPLE_RUNS", "")
MAKE_CROWDED_RUN = os.environ.get("MAKE_CROWDED_RUN", "")
SNAKEMAKE = os.environ.get("SNAKEMAKE") or shutil.which("snakemake") or ""
SKIP_STATUS = 77


def missing_features():
    """What the vexilor under test, or this machine, lacks for a real run of the workflow."""
    help_text = subprocess.run([VEXILOR, "--help"], capture_output=True, text=True).stdout
    with open(VEXILOR, "rb") as f:
        binary = f.read()
    wanted = [("--output-dir", "-o DIR / --output-dir DIR"), ("--threads", "--threads N"),
              ("--strict", "--strict"), ("--print-setting", "--print-setting PATH")]
    lacks = ["the option " + name for word, name in wanted if word not in help_text]
    if b"_species.tsv" not in binary:
        lacks.append("the species table (_species.tsv)")
    if "--extract" not in help_text:
        lacks.append("the option --extract")
    try:
        import numpy  # noqa: F401
    except ImportError:
        # Installed by the test command, so there the test must run.
        if os.environ.get("VEXILOR_REQUIRE_SNAKEMAKE") == "1":
            raise
        lacks.append("python3-numpy for the workflow's scripts")
    return lacks


class Study:
    """A working folder with config/config.yaml and a sample sheet."""

    def __init__(self, rows, snakefile=SNAKEFILE, **config):
        self.snakefile = snakefile
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        os.makedirs(os.path.join(self.dir, "config"))
        settings = dict(samples="config/samples.tsv", runs="", vexilor=VEXILOR, settings="",
                        threads=1, mem_mb=1000, mz_tolerance="", rt_window_s=60)
        settings.update(config)
        with open(self.path("config/config.yaml"), "w") as f:
            f.writelines("%s: %s\n" % (k, '""' if v == "" else v) for k, v in settings.items())
        with open(self.path("config/samples.tsv"), "w") as f:
            f.write("sample\tpath\tgroup\n" + "".join("\t".join(r) + "\n" for r in rows))

    def path(self, name):
        return os.path.join(self.dir, name)

    def snakemake(self, *args, env=None):
        return subprocess.run([SNAKEMAKE, "-s", self.snakefile, "-d", self.dir] + list(args),
                              capture_output=True, text=True, timeout=300, env=env)

    def close(self):
        self.tmp.cleanup()


def job_counts(output):
    """Jobs per rule from the job statistics snakemake prints."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Job stats:"))
    counts = {}
    for line in lines[start + 3:]:
        fields = line.split()
        if len(fields) < 2 or fields[0] == "total":
            break
        counts[fields[0]] = int(fields[1])
    return counts


class DryRunTest(unittest.TestCase):
    """What snakemake plans, without running anything: needs files at the
    paths the sample sheet names, and the program only to read its
    settings (vexilor --print-setting)."""

    def setUp(self):
        self.study = Study([("s%d" % i, "runs/s%d.mzXML" % i, "") for i in range(1, 4)])
        os.makedirs(self.study.path("runs"))
        for i in range(1, 4):
            open(self.study.path("runs/s%d.mzXML" % i), "w").close()

    def tearDown(self):
        self.study.close()

    def test_cluster_profile_submits_one_job_per_run(self):
        # Without USER, which snakemake's SLURM executor reads when it submits.
        env = {k: v for k, v in os.environ.items() if k != "USER"}
        done = self.study.snakemake("-n", "--profile", PROFILE, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(job_counts(done.stdout), {"across_runs": 1, "analyse_run": 3, "extract_run": 3,
                                                   "locate_run": 3, "align_runs": 1, "quantities": 1,
                                                   "index_page": 1})
        # Memory and wall time of a run's jobs come from the profile: the
        # analysis, and the extractions of its own species and the study's.
        self.assertEqual(done.stdout.count("runtime=60"), 3)
        self.assertEqual(done.stdout.count("mem_mb=2000"), 9)

    def test_user_is_known_to_the_slurm_executor(self):
        """Snakemake 7's SLURM executor reads os.environ["USER"] when it
        submits, in the process that read the workflow."""
        script = ("import os, sys, snakemake\n"
                  "ok = snakemake.snakemake(%r, workdir=%r, dryrun=True, quiet=True)\n"
                  "print('USER:', ok, os.environ.get('USER', ''))\n" % (SNAKEFILE, self.study.dir))
        env = {k: v for k, v in os.environ.items() if k != "USER"}
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                              timeout=300)
        if "No module named 'snakemake'" in done.stderr:
            self.skipTest("snakemake is not a module of " + sys.executable)
        [line] = [x for x in done.stdout.splitlines() if x.startswith("USER:")] or [done.stdout + done.stderr]
        words = line.split()
        self.assertEqual(words[:2], ["USER:", "True"], line)
        self.assertEqual(len(words), 3, line)

    def test_configurations_refused_before_any_job(self):
        with open(self.study.path("chart_off.txt"), "w") as f:
            f.write("Output = {\n\tbEnableChart = 0\n}\n")
        with open(self.study.path("no_tolerance.txt"), "w") as f:
            f.write("Output = {\n\tbEnableChart = 1\n}\n")
        cases = [
            (["--config", "settings=chart_off.txt", "strict=false"],
             "settings file [chart_off.txt] turns Output/bEnableChart off"),
            (["--config", "settings=no_tolerance.txt", "strict=false"],
             "gives PatternMatching/fMaximumMassToChargeError = 0"),
            # Strict: the settings' warnings stop the workflow once.
            (["--config", "settings=no_tolerance.txt"],
             "--strict: the settings file [no_tolerance.txt] gave "),
            (["--config", "settings=missing.txt"],
             "vexilor could not read the settings file [missing.txt] (exit status 1)"),
            (["--config", "settings=runs/s1.mzXML"], "settings: [runs/s1.mzXML] is named as a run"),
            (["--config", "runs=runs"], "set exactly one of samples: (a sample sheet) and runs:"),
            (["--config", "samples=", "runs=runs", "vexilor=missing/vexilor"],
             "vexilor program [missing/vexilor] not found"),
            (["--config", "rt_window_s=-1"], "rt_window_s is [-1]; it must be a number 0 or more"),
            (["--config", "mz_tolerance=0"], "mz_tolerance is 0; it must be above 0"),
            (["--config", "threads=0"], "threads is [0]; it must be a whole number 1 or more"),
            (["--config", "strict=maybe"], "strict is [maybe]; it must be true or false"),
        ]
        for args, message in cases:
            with self.subTest(message):
                done = self.study.snakemake("-n", *args)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stdout + done.stderr)
        # A folder of runs in place of the sheet.
        done = self.study.snakemake("-n", "--config", "samples=", "runs=runs")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(job_counts(done.stdout)["analyse_run"], 3)

    def test_tolerance_is_the_one_the_program_reads(self):
        """The cross-run table joins by the m/z tolerance the runs search
        with, as the program reads it from the settings (a hexadecimal
        number too), unless the configuration sets its own."""
        with open(self.study.path("hex.txt"), "w") as f:
            f.write("Output = {\n\tbEnableChart = 1\n}\n"
                    "PatternMatching = {\n\tfMaximumMassToChargeError = 0x1.8p-4\n}\n")
        cases = [([], "--mz-tolerance 0.025 "),
                 (["--config", "settings=hex.txt", "strict=false"], "--mz-tolerance 0.09375 "),
                 (["--config", "settings=hex.txt", "strict=false", "mz_tolerance=0.5"],
                  "--mz-tolerance 0.5 ")]
        for args, wanted in cases:
            with self.subTest(args=args):
                done = self.study.snakemake("-n", "-p", *args)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                # The join and the alignment's first join both take it.
                commands = [line for line in done.stdout.splitlines() if "--mz-tolerance" in line]
                self.assertEqual(len(commands), 2, done.stdout)
                for command in commands:
                    self.assertIn(wanted, command)

    def test_runs_are_strict_unless_the_config_says_false(self):
        """--strict comes before the run's name in every run's command, unless
        the configuration file or the command line sets strict to false."""
        def commands(*args):
            done = self.study.snakemake("-n", "-p", *args)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            found = [line for line in done.stdout.splitlines()
                     if " -o results/" in line and "--extract" not in line]
            self.assertEqual(len(found), 3, done.stdout)
            return found

        for command in commands():
            self.assertIn(" --threads 1 --strict runs/", command)
        for command in commands("--config", "strict=false"):
            self.assertNotIn("--strict", command)
        with open(self.study.path("config/config.yaml"), "a") as f:
            f.write("strict: false\n")
        for command in commands():
            self.assertNotIn("--strict", command)
        for command in commands("--config", "strict=true"):
            self.assertIn(" --strict runs/", command)


class LocalRunTest(unittest.TestCase):
    """Three example runs (one a blank) and one damaged run, on two cores."""

    @classmethod
    def setUpClass(cls):
        lacks = missing_features()
        if lacks:
            raise unittest.SkipTest("vexilor lacks " + ", ".join(lacks))
        cls.study = Study([("sample_a", "runs/sample_a.mzXML", "sample"),
                           ("sample_b", "runs/sample_b.mzXML", "sample"),
                           ("damaged", "runs/damaged.mzXML", "sample"),
                           ("blank", "runs/blank.mzXML", "blank")],
                          settings="settings.txt")
        study = cls.study
        os.makedirs(study.path("runs"))
        subprocess.run([MAKE_EXAMPLE_RUNS, study.path("runs")], check=True, capture_output=True)
        with open(study.path("runs/sample_a.mzXML"), "rb") as f:
            data = f.read()
        with open(study.path("runs/damaged.mzXML"), "wb") as f:
            f.write(data[: len(data) // 2])
        subprocess.run([VEXILOR, "-g", study.path("settings.txt")], check=True,
                       capture_output=True)
        cls.done = study.snakemake("--cores", "2")

    @classmethod
    def tearDownClass(cls):
        cls.study.close()

    def test_workflow_succeeds_with_a_failed_run(self):
        self.assertEqual(self.done.returncode, 0, self.done.stdout + self.done.stderr)
        self.assertIn("1 of 4 runs failed, listed in results/failed.txt", self.done.stderr)
        with open(self.study.path("results/damaged/status")) as f:
            self.assertEqual(f.read(), "failed\nexit status 1\n")
        with open(self.study.path("results/failed.txt")) as f:
            [failure] = [line.split("\t") for line in f]
        self.assertEqual(failure[:2], ["damaged", "runs/damaged.mzXML"])
        self.assertTrue(failure[2].startswith("exit status 1: failed to load"), failure[2])
        for name in ("sample_a", "sample_b", "blank"):
            with open(self.study.path("results/%s/status" % name)) as f:
                self.assertEqual(f.read(), "ok\n")
            for suffix in ("_chart.txt", "_species.tsv", "_report.html"):
                self.assertTrue(os.path.isfile(self.study.path("results/%s/%s%s"
                                                               % (name, name, suffix))))
        self.assertTrue(os.path.isfile(self.study.path("results/index.html")))

    def test_pages_pass_html_validate(self):
        """The index page and every run's report, as the workflow made them."""
        pages = [self.study.path("results/index.html")] + [
            self.study.path("results/%s/%s_report.html" % (name, name))
            for name in ("sample_a", "sample_b", "blank")]
        wrapper = os.environ.get("HTML_VALIDATE") or os.path.join(SOURCE_DIR, "tools",
                                                                   "html_validate.sh")
        done = subprocess.run([wrapper] + pages, capture_output=True, text=True)
        if done.returncode == SKIP_STATUS:
            self.skipTest("html-validate is not installed (tools/setup_pages.sh installs it)")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_cross_run_table(self):
        with open(self.study.path("results/species_across_runs.tsv"), newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual(list(rows[0])[7:], ["in_blank", "sample_a_score", "sample_a_intensity",
                                             "sample_b_score", "sample_b_intensity",
                                             "blank_score", "blank_intensity",
                                             "charges", "verdict", "runs_tag", "anchor",
                                             "sample_a_area", "sample_a_filled", "sample_a_verdict",
                                             "sample_b_area", "sample_b_filled", "sample_b_verdict",
                                             "blank_area", "blank_filled", "blank_verdict"])
        # The generator's species (m/z of the lightest peak): 751.37 (z 2) in
        # all three runs, 609.28 (z 3) in both samples, 1106.48 (z 2) in
        # sample_b alone; sample_b elutes 10 s later.
        found = [(round(float(r["mz"]), 1), r["charge"], r["runs"], r["in_blank"],
                  bool(r["sample_a_score"]), bool(r["sample_b_score"]), bool(r["blank_score"]))
                 for r in rows]
        self.assertEqual(found, [(609.3, "3", "2", "no", True, True, False),
                                 (751.4, "2", "3", "yes", True, True, True),
                                 (1106.5, "2", "1", "no", False, True, False)])
        # Every cell of a run that did not fail has an area, from its own
        # extraction: where the run has no group for the molecule it is
        # filled, and 0 where there is no signal (1106.5 is in sample_b alone).
        filled = [(r["sample_a_filled"], r["sample_b_filled"], r["blank_filled"]) for r in rows]
        self.assertEqual(filled, [("no", "no", "yes"), ("no", "no", "no"), ("yes", "no", "yes")])
        self.assertEqual((rows[2]["sample_a_area"], rows[2]["blank_area"]), ("0", "0"))
        self.assertGreater(float(rows[2]["sample_b_area"]), 0)
        for r in rows:
            self.assertGreater(float(r["sample_a_area"]) + float(r["sample_b_area"]), 0)
            self.assertEqual(r["charges"], r["charge"])
        self.assertNotIn("damaged_area", rows[0])

    def test_alignment_and_quantities(self):
        # Too few anchors in the example runs: no correction, and the
        # reference is the first run of the sheet.
        with open(self.study.path("results/alignment.tsv"), newline="") as f:
            alignment = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual([(r["sample"], r["reference"]) for r in alignment],
                         [("sample_a", "yes"), ("sample_b", "no"), ("blank", "no")])
        with open(self.study.path("results/sample_b/rt_alignment.tsv"), newline="") as f:
            points = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual(len(points), 3)
        self.assertTrue(all(p["observed_s"] == p["corrected_s"] for p in points))
        with open(self.study.path("results/quantities.tsv"), newline="") as f:
            quantities = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual(len(quantities), 3)
        self.assertEqual(list(quantities[0])[-3:], ["in_blank", "blank_ratio", "sample_mean"])
        self.assertEqual([q["in_blank"] for q in quantities], ["no", "yes", "no"])
        # The blank's mean is 0 for molecules the blank lacks.
        self.assertEqual([bool(q["blank_ratio"]) for q in quantities], [False, True, False])
        with open(self.study.path("results/index.html")) as f:
            page = f.read()
        self.assertIn('id="quantity-map"', page)
        self.assertEqual(page.count('class="qcell"'), 9)

    def test_rerun_redoes_only_what_changed(self):
        def touch(name):
            os.utime(self.study.path(name))

        def append_line(name):
            with open(self.study.path(name), "a") as f:
                f.write("\n")

        # Snakemake compares small inputs by content: a settings file that is
        # only touched is unchanged. Each step adds to the ones before (a dry
        # run changes nothing).
        # A run analysed again may change the study's rows, and so every
        # run's targets: each extraction is redone after it.
        cases = [("nothing", None, None, None), ("a run", touch, "runs/sample_b.mzXML", (1, 4)),
                 ("the settings, touched", touch, "settings.txt", (1, 4)),
                 ("the settings", append_line, "settings.txt", (4, 4))]
        for what, change, name, jobs in cases:
            with self.subTest(changed=what):
                if change:
                    change(name)
                done = self.study.snakemake("-n", "--cores", "2")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                if jobs is None:
                    self.assertIn("Nothing to be done", done.stdout + done.stderr)
                else:
                    counts = job_counts(done.stdout)
                    self.assertEqual((counts.get("analyse_run"), counts.get("locate_run"),
                                      counts.get("extract_run")), (jobs[0],) + jobs)
                    self.assertEqual(counts.get("align_runs"), 1)


class StudyRunTest(unittest.TestCase):
    """A small generated study with known drift (bench/make_study.py): three
    8-minute runs of the same 60 tagged molecules among their own untagged
    ions, each shifted by 30 to 90 s and warped along the gradient, some
    molecules below detection, and a blank."""

    @classmethod
    def setUpClass(cls):
        lacks = missing_features()
        if lacks:
            raise unittest.SkipTest("vexilor lacks " + ", ".join(lacks))
        cls.study = Study([], threads=2)
        d = cls.study.dir
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "bench", "make_study.py"),
                        "--generator", MAKE_CROWDED_RUN, "--runs", "3", "--tagged", "60", "--minutes", "8",
                        "--untagged", "1500", "--noise-peaks", "500", d], check=True, capture_output=True)
        os.replace(os.path.join(d, "samples.tsv"), cls.study.path("config/samples.tsv"))
        cls.done = cls.study.snakemake("--cores", "3")

    @classmethod
    def tearDownClass(cls):
        cls.study.close()

    def test_planted_species_land_in_one_row_after_alignment(self):
        self.assertEqual(self.done.returncode, 0, self.done.stdout + self.done.stderr)
        sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
        import study_eval  # noqa: E402
        import align_runs  # noqa: E402
        import across_runs  # noqa: E402
        d = self.study.dir
        names = ["run1", "run2", "run3"]
        tables, matched = [], []
        for i, name in enumerate(names):
            run = across_runs.RunArg([name, "", os.path.join(d, "runs", name + ".mzXML"),
                                      os.path.join(d, "results", name)])
            tables.append(align_runs.read_located_species(run, i))
            truth = [r for r in study_eval.read(os.path.join(d, "runs", name + ".truth.tsv"))
                     if r["kind"] == "tagged"]
            matched.append(study_eval.match_species(tables[-1], truth))
        aligned = align_runs.build(tables, 0.025, 60)[2]
        ok, cases = study_eval.one_row_share(aligned, matched)
        self.assertGreaterEqual(cases, 20)
        self.assertGreaterEqual(ok, 0.98 * cases)
        # On the runs' own times the drift splits most of them.
        unaligned, _ = study_eval.one_row_share(across_runs.join_species(tables, 0.025, 60), matched)
        self.assertLess(unaligned, 0.8 * cases)
        with open(self.study.path("results/alignment.tsv"), newline="") as f:
            summary = {r["sample"]: r for r in csv.DictReader(f, delimiter="\t")}
        self.assertEqual(sum(1 for r in summary.values() if r["reference"] == "yes"), 1)
        self.assertEqual(summary["blank"]["correction"], "none")

    def test_every_cell_has_an_area(self):
        with open(self.study.path("results/species_across_runs.tsv"), newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
        with open(self.study.path("results/quantities.tsv"), newline="") as f:
            quantities = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual(len(quantities), len(rows))
        filled = 0
        for r in rows:
            for name in ("run1", "run2", "run3", "blank"):
                self.assertNotEqual(r[name + "_area"], "")
                filled += r[name + "_filled"] == "yes"
        self.assertGreater(filled, 0)
        self.assertIn("log2fc_treated_vs_control", quantities[0])


class InstalledTest(unittest.TestCase):
    """The tree `cmake --install` puts under a prefix (VEXILOR_INSTALLED):
    the program, its manual page, and the workflow, which runs that program
    when the configuration names none."""

    PREFIX = os.environ.get("VEXILOR_INSTALLED", "")

    def test_layout(self):
        def files(folder):
            root = os.path.join(self.PREFIX, folder)
            return sorted(os.path.relpath(os.path.join(d, f), root)
                          for d, _, names in os.walk(root) for f in names)

        program = os.path.join(self.PREFIX, "bin", "vexilor")
        self.assertTrue(os.access(program, os.X_OK), program)
        self.assertTrue(os.path.isfile(os.path.join(self.PREFIX, "share/man/man1/vexilor.1")))
        self.assertEqual(files("share/vexilor/config"), ["config.yaml", "samples.tsv"])
        # What the source tree's workflow holds, less its tests.
        source = sorted(os.path.relpath(os.path.join(d, f), os.path.join(SOURCE_DIR, "workflow"))
                        for d, dirs, names in os.walk(os.path.join(SOURCE_DIR, "workflow"))
                        if "__pycache__" not in d for f in names
                        if not f.endswith("_test.py") and f != "CMakeLists.txt")
        self.assertEqual(files("share/vexilor/workflow"), sorted(source + ["installed_program"]))

    def test_workflow_runs_the_program_installed_with_it(self):
        study = Study([("sample_a", "runs/sample_a.mzXML", "sample")],
                      snakefile=os.path.join(self.PREFIX, "share/vexilor/workflow/Snakefile"),
                      vexilor="")
        self.addCleanup(study.close)
        os.makedirs(study.path("runs"))
        subprocess.run([MAKE_EXAMPLE_RUNS, study.path("runs")], check=True, capture_output=True)
        done = study.snakemake("--cores", "2", "-p")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        program = os.path.join(self.PREFIX, "bin", "vexilor")
        self.assertIn(program + " -o results/sample_a/", done.stdout + done.stderr)
        with open(study.path("results/sample_a/status")) as f:
            self.assertEqual(f.read(), "ok\n")
        self.assertTrue(os.path.isfile(study.path("results/index.html")))

        # Without its program the installed workflow says so before any job.
        os.rename(program, program + ".away")
        self.addCleanup(os.rename, program + ".away", program)
        done = study.snakemake("-n", "--forceall")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("vexilor program [%s] not found: reinstall it or set vexilor: in "
                      "config/config.yaml" % program, done.stdout + done.stderr)


def main():
    needed = [("VEXILOR", VEXILOR), ("MAKE_EXAMPLE_RUNS", MAKE_EXAMPLE_RUNS), ("MAKE_CROWDED_RUN", MAKE_CROWDED_RUN)]
    if "InstalledTest" in sys.argv[1:]:
        needed.append(("VEXILOR_INSTALLED", os.path.join(InstalledTest.PREFIX, "bin", "vexilor")))
    for what, path in needed:
        if not os.path.isfile(path):
            print("%s [%s] is not a file" % (what, path), file=sys.stderr)
            return 1
    if not SNAKEMAKE:
        print("snakemake is not installed (tools/setup.sh snakemake)")
        # The test command installs it, so there the test must run.
        return 1 if os.environ.get("VEXILOR_REQUIRE_SNAKEMAKE") == "1" else SKIP_STATUS
    result = unittest.main(module=__name__, exit=False, verbosity=2).result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        # CTest shows a skip only for the whole test: say which part was left out.
        print("SKIPPED: " + "; ".join(reason for _, reason in result.skipped))
        return SKIP_STATUS
    return 0


if __name__ == "__main__":
    sys.exit(main())
