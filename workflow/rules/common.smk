# Reads and checks the configuration before any job starts, so that a
# mistake in the sample sheet or the settings stops the workflow with one
# message instead of failing hundreds of jobs.

import math
import re
import os
import pwd
import shlex
import shutil
import subprocess
import sys

from snakemake.exceptions import WorkflowError

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
import samples as sample_list  # noqa: E402

CONFIG_FILE = "config/config.yaml"
SCRIPTS = os.path.join(workflow.basedir, "scripts")


def config_text(key):
    value = config.get(key)
    return "" if value is None else str(value).strip()


def config_number(key, minimum, integer=False):
    text = config_text(key)
    try:
        value = int(text) if integer else float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or value < minimum:
        raise WorkflowError("%s: %s is [%s]; it must be %s %s or more"
                            % (CONFIG_FILE, key, text, "a whole number" if integer else "a number",
                               minimum))
    return value


def config_flag(key, default):
    value = config.get(key, default)
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in ("true", "yes", "on", "1"):
        return True
    if text in ("false", "no", "off", "0"):
        return False
    raise WorkflowError("%s: %s is [%s]; it must be true or false" % (CONFIG_FILE, key, value))


def installed_program():
    """The program installed with this workflow, or None in the source tree.
    An installed workflow holds installed_program, which names it relative
    to the Snakefile's folder, so that any prefix finds its own program."""
    try:
        with open(os.path.join(workflow.basedir, "installed_program"), encoding="utf-8") as f:
            name = f.read().strip()
    except FileNotFoundError:
        return None
    return os.path.normpath(os.path.join(workflow.basedir, name))


def find_vexilor():
    text = config_text("vexilor")
    installed = installed_program() if not text else None
    if installed:
        text = installed
        fix = "reinstall it"
    else:
        # The source tree's build, from the repository root.
        text = text or "build/driver/vexilor"
        fix = "build it (cmake -S . -B build && cmake --build build --target vexilor)"
    path = text if "/" in text else shutil.which(text) or ""
    if not path or not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise WorkflowError("vexilor program [%s] not found: %s or set vexilor: in %s"
                            % (text, fix, CONFIG_FILE))
    return sample_list.safe_path(path)


def read_runs():
    sheet, folder = config_text("samples"), config_text("runs")
    if bool(sheet) == bool(folder):
        raise WorkflowError("%s: set exactly one of samples: (a sample sheet) and runs: "
                            "(a folder of runs); now samples: [%s], runs: [%s]"
                            % (CONFIG_FILE, sheet, folder))
    try:
        return sample_list.runs_from_sheet(sheet) if sheet else sample_list.runs_from_folder(folder)
    except sample_list.SampleError as e:
        raise WorkflowError(str(e)) from None


def read_settings_path():
    """The settings file's path, or "" for the built-in settings."""
    path = config_text("settings")
    if not path:
        return ""
    path = sample_list.safe_path(path)
    if sample_list.data_base(os.path.basename(path)) is not None:
        raise WorkflowError("%s: settings: [%s] is named as a run, not a settings file (write "
                            "one with: vexilor -g settings.txt)" % (CONFIG_FILE, path))
    return path


def program_setting(name):
    """The value of the setting Section/key that every run will use, as the
    program itself reads the settings file (or its built-in settings). Under
    strict, a settings file that gives warnings stops the workflow here,
    once, rather than fail every run."""
    command = [VEXILOR] + (["--strict"] if STRICT else []) + ["--print-setting", name]
    if SETTINGS:
        command.append(SETTINGS)
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="replace")
    except OSError as e:
        raise WorkflowError("cannot run vexilor program [%s]: %s" % (VEXILOR, e.strerror)) from None
    if done.returncode != 0:
        raise WorkflowError("vexilor could not read the settings%s (exit status %d):\n%s"
                            % (" file [%s]" % SETTINGS if SETTINGS else "", done.returncode,
                               (done.stderr + done.stdout).strip()))
    return done.stdout.strip()


def check_chart_is_written():
    if int(program_setting("Output/bEnableChart")) == 0:
        raise WorkflowError(
            "settings file [%s] turns Output/bEnableChart off (or lacks it); the workflow "
            "joins the runs by the species tables, which are written only with the chart: "
            "set bEnableChart = 1 in its Output section" % SETTINGS)


def mz_tolerance():
    if config_text("mz_tolerance"):
        value = config_number("mz_tolerance", 0)
        if value == 0:
            raise WorkflowError("%s: mz_tolerance is 0; it must be above 0" % CONFIG_FILE)
        return value
    value = float(program_setting("PatternMatching/fMaximumMassToChargeError"))
    if not (math.isfinite(value) and value > 0):
        raise WorkflowError("settings file [%s] gives PatternMatching/fMaximumMassToChargeError "
                            "= %g, no tolerance to join runs by; set mz_tolerance: in %s"
                            % (SETTINGS, value, CONFIG_FILE))
    return value


# Snakemake 7's SLURM executor asks sacct for the jobs of $USER and fails
# with KeyError where the login leaves it unset (cron, some containers).
if not os.environ.get("USER"):
    try:
        os.environ["USER"] = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        os.environ["USER"] = str(os.getuid())

VEXILOR = find_vexilor()
RUNS = read_runs()
RUN_BY_NAME = {r.name: r for r in RUNS}
SETTINGS = read_settings_path()
RT_WINDOW = config_number("rt_window_s", 0)
THREADS = config_number("threads", 1, integer=True)
MEM_MB = config_number("mem_mb", 1, integer=True)
# A settings file that gives warnings stops the workflow before any job, and
# fails any run started all the same (vexilor --strict), rather than let
# hundreds of runs go on with settings that may not be what was meant.
STRICT = config_flag("strict", True)
check_chart_is_written()
MZ_TOLERANCE = mz_tolerance()

# Arguments naming every run, in column order, for the cross-run scripts.
RUN_ARGS = " ".join(
    "--run %s %s %s %s" % tuple(shlex.quote(x) for x in (r.name, r.group, r.path, "results/" + r.name))
    for r in RUNS)


wildcard_constraints:
    sample="|".join(re.escape(r.name) for r in RUNS),


def report_failed_runs():
    try:
        with open("results/failed.txt", encoding="utf-8") as f:
            failed = [line for line in f if line.strip()]
    except OSError:
        return
    if failed:
        print("%d of %d runs failed, listed in results/failed.txt" % (len(failed), len(RUNS)),
              file=sys.stderr)
