#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs them.
#
#   tools/fuzz.sh SECONDS [TARGET...]
#   tools/fuzz.sh --replay [TARGET...]
#
# TARGET is settings, codecs, mzxml, mzml or analysis; without one, all five run,
# side by side (one core each), for SECONDS each. A run starts from the
# committed corpus in fuzz/corpus/TARGET and keeps what it finds in
# build-fuzz/corpus/TARGET, so the repository's corpus stays as it is.
# Crash, leak and timeout inputs land in build-fuzz/artifacts/TARGET and the
# log in build-fuzz/fuzz_TARGET.log; replay an input with
#   build-fuzz/fuzz/fuzz_TARGET FILE
# --replay runs every input of fuzz/corpus/TARGET once and nothing else
# (-runs=0): the same inputs, the same verdict, every time. The test
# command does this.
# Exit status 0 when every run ends without a finding.
# Needs clang with its libFuzzer runtime (Debian: clang-14 and
# libclang-rt-14-dev, or clang and libclang-rt-dev). CXX picks the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^([1-9][0-9]*|--replay)$ ]]; then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
seconds=$1
shift
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(settings codecs mzxml mzml analysis)
for target in "${targets[@]}"; do
  [[ -f fuzz/fuzz_$target.cpp ]] || { echo "fuzz.sh: no target named $target" >&2; exit 2; }
done
build=build-fuzz

cxx=${CXX:-}
if [[ -z $cxx ]]; then
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
  done
fi
[[ -n $cxx ]] || { echo "fuzz.sh: clang++ not found" >&2; exit 1; }

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVEXILOR_FUZZ=ON -DVEXILOR_TESTS=OFF >/dev/null
fi
if ! cmake --build "$build" -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --target "${targets[@]/#/fuzz_}" \
     > "$build/fuzz_build.log" 2>&1; then
  tail -n 60 "$build/fuzz_build.log" >&2
  exit 1
fi

# Standard output and error of the program are closed (-close_fd_mask=3):
# its messages on refused inputs would bury the fuzzer's own; sanitizer
# reports still reach the log.
run_one() {
  local target=$1
  local corpus=$build/corpus/$target artifacts=$build/artifacts/$target/ scratch=$build/scratch/$target
  mkdir -p "$corpus" "$artifacts" "$scratch"
  local how=()
  if [[ $seconds == --replay ]]; then
    # No output corpus, no dictionary, no length cap: each committed input
    # runs once, whole.
    how=(-runs=0 -seed=1 "fuzz/corpus/$target")
  else
    [[ -f fuzz/$target.dict ]] && how=(-dict="fuzz/$target.dict")
    how+=(-max_total_time="$seconds" -max_len=65536 "$corpus" "fuzz/corpus/$target")
  fi
  TMPDIR=$PWD/$scratch "$build/fuzz/fuzz_$target" -timeout=25 -rss_limit_mb=3072 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "${how[@]}" > "$build/fuzz_$target.log" 2>&1
}

declare -A pids
for target in "${targets[@]}"; do
  run_one "$target" &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$target.log")
    if [[ $seconds == --replay ]]; then
      echo "fuzz_$target: the $(find "fuzz/corpus/$target" -type f | wc -l) inputs of fuzz/corpus/$target replayed, no findings"
    else
      echo "fuzz_$target: ${runs:-?} runs in $seconds s, no findings"
    fi
  else
    status=1
    echo "fuzz_$target: FAILED, see $build/fuzz_$target.log and $build/artifacts/$target/" >&2
    grep -A 30 -m 1 -E '^==[0-9]+==|runtime error|deadly signal|Timeout|out-of-memory' "$build/fuzz_$target.log" >&2 || true
  fi
done
exit $status
