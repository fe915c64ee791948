#!/usr/bin/env python3
"""Writes a generated study for the many-runs workflow: runs of one species
seed (the same tagged molecules in each, among each run's own untagged ions
and noise), each with its own retention-time drift (a shift of 30 to 90 s,
alternately later and earlier, plus a sine along the gradient of up to 40 s)
and a share of the molecules below detection, a blank without them, and the
sample sheet that names them.

    bench/make_study.py --generator build-rel/bench/make_crowded_run OUT_DIR
        [--runs 6] [--tagged 200] [--minutes 20] [--dropout 0.15] [--seed 1]
        [--untagged N] [--noise-peaks N]

OUT_DIR gets runs/*.mzXML with their truth files (*.truth.tsv, one row per
planted ion; a molecule has the same id in every run), drift.tsv (each run's
shift and warp) and samples.tsv. bench/study_eval.py measures the
workflow's results against the truth.
"""

import argparse
import os
import random
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generator", required=True, help="the make_crowded_run program")
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--tagged", type=int, default=200)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--dropout", type=float, default=0.15)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--untagged", type=int, help="untagged ions per run (default: 500 a minute)")
    parser.add_argument("--noise-peaks", type=int, help="noise peaks per scan (default: 1500)")
    parser.add_argument("out")
    args = parser.parse_args()
    runs = os.path.join(args.out, "runs")
    os.makedirs(runs, exist_ok=True)
    rng = random.Random(args.seed)
    sheet = ["sample\tpath\tgroup"]
    drift = ["sample\trt_shift_s\trt_warp_s"]
    jobs = []
    extra = []
    if args.untagged is not None:
        extra += ["--untagged", str(args.untagged)]
    if args.noise_peaks is not None:
        extra += ["--noise-peaks", str(args.noise_peaks)]
    for i in range(args.runs):
        name = "run%d" % (i + 1)
        shift = rng.uniform(30, 90) * (1 if i % 2 == 0 else -1)
        warp = rng.uniform(-40, 40)
        group = "control" if i < args.runs // 2 else "treated"
        path = os.path.join(runs, name + ".mzXML")
        jobs.append([args.generator, "--minutes", str(args.minutes), "--tagged", str(args.tagged),
                     "--lookalikes", "20", "--seed", str(100 + i + 1000 * args.seed),
                     "--species-seed", str(args.seed), "--rt-shift", "%.3f" % shift,
                     "--rt-warp", "%.3f" % warp, "--dropout", str(args.dropout)] + extra + [path])
        sheet.append("%s\t%s\t%s" % (name, os.path.abspath(path), group))
        drift.append("%s\t%.3f\t%.3f" % (name, shift, warp))
    blank = os.path.join(runs, "blank.mzXML")
    jobs.append([args.generator, "--minutes", str(args.minutes), "--tagged", "0", "--lookalikes", "0",
                 "--seed", str(99 + 1000 * args.seed)] + extra + [blank])
    sheet.append("blank\t%s\tblank" % os.path.abspath(blank))
    running = [subprocess.Popen(job, stdout=subprocess.DEVNULL) for job in jobs[:3]]
    for job in jobs[3:]:
        running.pop(0).wait()
        running.append(subprocess.Popen(job, stdout=subprocess.DEVNULL))
    failed = [p for p in running if p.wait() != 0]
    if failed:
        sys.exit("the generator failed")
    with open(os.path.join(args.out, "samples.tsv"), "w") as f:
        f.write("\n".join(sheet) + "\n")
    with open(os.path.join(args.out, "drift.tsv"), "w") as f:
        f.write("\n".join(drift) + "\n")


if __name__ == "__main__":
    main()
