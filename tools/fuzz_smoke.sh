#!/usr/bin/env bash
# The short fuzzing run of the test command: every fuzz target for about a
# minute, all at once (five cores), so that a regression on hostile input
# shows in every test run. Longer runs: tools/fuzz.sh SECONDS [TARGET...].
# Needs clang with its libFuzzer runtime (Debian: clang-14 and
# libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
exec tools/fuzz.sh "${VEXILOR_FUZZ_SECONDS:-60}"
