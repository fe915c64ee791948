#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs them.
#
#   tools/fuzz.sh SECONDS [TARGET]
#
# TARGET is one of settings, codecs, mzxml, analysis (default: all of them,
# one after the other). Each run starts from the seed corpus in
# fuzz/corpus/TARGET and keeps what it finds in build-fuzz/corpus/TARGET, so
# the repository's seeds stay as they are. Crash, leak and timeout inputs
# land in build-fuzz/artifacts/TARGET; replay one with
#   build-fuzz/fuzz/fuzz_TARGET FILE
# The exit status is that of the first failing run.
# Needs clang and its libFuzzer runtime (Debian: clang, libclang-rt-dev or
# the versioned clang-14 and libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
seconds=$1
targets=(${2:-settings codecs mzxml analysis})
build=${VEXILOR_FUZZ_BUILD:-build-fuzz}

cxx=${CXX:-}
if [[ -z $cxx ]]; then
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
  done
fi
if [[ -z $cxx ]]; then
  echo "fuzz.sh: clang++ not found" >&2
  exit 1
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVEXILOR_FUZZ=ON -DVEXILOR_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"${VEXILOR_FUZZ_JOBS:-4}" --target "${targets[@]/#/fuzz_}" >/dev/null

status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target/
  scratch=$build/scratch/$target
  mkdir -p "$corpus" "$artifacts" "$scratch"
  echo "fuzz_$target: $seconds s"
  # Standard output and error of the program are closed (-close_fd_mask=3):
  # its messages for refused inputs would drown the fuzzer's; sanitizer
  # reports still reach the log.
  if ! TMPDIR=$scratch "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 \
        -rss_limit_mb=3072 -max_len=65536 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$target" \
        > "$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target failed: see $build/fuzz_$target.log and $artifacts" >&2
    tail -n 40 "$build/fuzz_$target.log" >&2
    status=${status:-1}
    [[ $status -eq 0 ]] && status=1
  fi
  grep -E '^stat::number_of_executed_units' "$build/fuzz_$target.log" | sed "s/^/  /" || true
done
exit $status
