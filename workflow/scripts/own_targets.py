#!/usr/bin/env python3
"""Writes a run's own species as targets of vexilor --extract (each over
its group's time span), so that the extraction gives their apex times: a
group's own times are those of its scan bundles, a bundle's width apart."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import across_runs  # noqa: E402


def targets_text(species):
    lines = ["id\tmz\tcharge\trt_start_s\trt_end_s\ttag"]
    for s in species:
        lines.append("%s\t%.6f\t%d\t%.3f\t%.3f\t%s" % (s.rank, s.mz, s.charge, s.rt_first, s.rt_last, s.tag))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--species", required=True, help="the run's species table")
    parser.add_argument("--output", required=True, help="the targets table to write")
    args = parser.parse_args(argv)
    try:
        species = across_runs.read_species(args.species, 0)
        across_runs.write_file(args.output, targets_text(species))
    except across_runs.TableError as e:
        parser.exit(1, "%s\n" % e)
    except OSError as e:
        parser.exit(1, "cannot write the targets: %s\n" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
