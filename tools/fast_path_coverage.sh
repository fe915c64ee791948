#!/usr/bin/env bash
# How often the table of tests that holds the search's shortcuts to the
# plain walk (analysis/fast_path_test.cpp) takes each way through them:
# builds the test with gcov counters in build-cov (or $1), runs it, and
# prints the count of each named way and every line or branch of the
# shortcut code that the table never reached. Not part of the test command:
# the counts are for reading, not for passing or failing.
#
#   tools/fast_path_coverage.sh [build folder] [extra test binary ...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-cov}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVEXILOR_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=--coverage -O1 -fprofile-update=atomic" -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j"${VEXILOR_JOBS:-6}" --target fast_path_test >/dev/null
objects="$build/analysis/CMakeFiles/analysis.dir"
find "$build" -name '*.gcda' -delete
"$build/analysis/fast_path_test" >/dev/null
for extra in "$@"; do "$extra" >/dev/null; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && gcov --json-format -b "$OLDPWD/$objects"/{search,evaluation,isotope_patterns}.cpp.gcda >/dev/null)
python3 - "$work" <<'EOF'
import glob, gzip, json, os, sys

# The code of the shortcuts, by function, and the ways through it worth a
# name: (label, file, [(a piece of a source line, which occurrence of it in
# those functions, what to count)]), the counts summed. What to count: None
# for the line's own count, "minus" for minus that, "left" for the times the line was left before
# the next one (a break), a number for that branch of the line (branch 0
# of "if (...) continue;" is the continue).
functions = {
    "search.cpp": ["find_matches(", "visit_backward", "may_recentre", "store_match"],
    "evaluation.cpp": ["fit_pattern", "certainly_ineligible", "ruled_out_early", "has_eligible_pattern"],
    "isotope_patterns.cpp": ["approximate_candidates", "leaves_mass_cache"],
}
S, E = "search.cpp", "evaluation.cpp"
ways = [
    ("lists searched with the shortcuts on", S, [("UsablePeaks& u = usable_scratch();", 0, None)]),
    ("  handed to the plain walk (unsorted; tolerance negative, unknown or too wide)", S,
     [("find_matches_plain(matches, run, peaks, charge, first, last);", 1, None)]),
    ("sparse starts: vector bound pass (every intensity positive)", S, [("Double4 on4 = {0, 0, 0, 0}", 0, None)]),
    ("  settled by the grid count", S, [("__builtin_popcountll", 0, 0)]),
    ("  settled by the amplitude bound", S, [("if (amplitude_high < min_amplitude) continue;", 0, 0)]),
    ("  settled by the noise bound", S, [("if (noise_low / amplitude_high > max_noise) continue;", 0, 0)]),
    ("  classification beyond its room", S, [("saved = in_pass <= kSavedRoom", 0, 0)]),
    ("sparse starts: exact pass", S, [("obs[0] = h;", 0, None)]),
    ("  walking the peaks (an intensity not positive, or no room)", S,
     [("if (!(o < 16)) break;  // also the sentinel", 0, "left"), ("if (i > 15) break;", 0, "left")]),
    ("dense starts: vector window bounds (every intensity positive)", S, [("lanes_kept = lanes <= kLaneRoom;", 0, None)]),
    ("  settled by the grid count", S, [("if (filled + 1 < 3) continue;", 0, 0)]),
    ("  settled by the amplitude bound", S, [("if (amplitude_high < min_amplitude) continue;", 1, 0)]),
    ("  settled by the noise bound", S, [("if (lower - 2 * sum_slack > max_noise * amplitude_high", 0, 0)]),
    ("  lanes kept for the exact pass", S, [("if (lanes_kept) {", 0, 0)]),
    ("dense starts: windows walked exactly (an intensity not positive, over 512 lanes)", S,
     [("const double lo = e + forward_lo[i] - margin;", 1, None)]),
    ("  peaks in a window's rounding margin but off the grid", S, [("const bool on = m <= hi && !(std::fabs(r) > zt);", 0, 2)]),
    ("starts re-centred", S, [("next_start = p[b].mz;", 0, None)]),
    ("sparse: ended by the noise test", S, [("if (off_grid / s > max_noise) continue;", 0, 0)]),
    ("sparse: no eligible pattern, settled before evaluation", S,
     [("!has_eligible_pattern(rec, s, mass)) continue;", 0, 5)]),
    ("sparse: evaluated", S, [("if (!evaluate_match(run, rec, mass)) continue;", 0, None)]),
    ("dense: ended by the noise bound on the exact sums", S, [("if (lower - 2 * sum_slack > max_noise * s *", 0, 0)]),
    ("dense: no eligible pattern, settled before the off-grid sum", S,
     [("!has_eligible_pattern(rec, s, mass)) continue;", 1, 5)]),
    ("dense: evaluated", S, [("if (!evaluate_match(run, rec, mass)) continue;", 1, None)]),
    ("either: pattern work that can warn, nothing settled early", S,
     [("!has_eligible_pattern(rec, s, mass)) continue;", 0, 1), ("!has_eligible_pattern(rec, s, mass)) continue;", 1, 1)]),
    ("evaluation: approximate patterns asked for", E,
     [("const ApproximatePatterns* approximate = approximate_candidates(mass);", 0, None)]),
    ("  amplitude positive and finite", E, [("const double before = o[-2] + o[-1];", 1, None)]),
    ("  candidate ruled out", E, [("return true;", 1, None)]),
    ("evaluation: pattern fit left on a partial sum", E,
     [("double abs_sum = 0, sq = 0, ex = 0, excess = 0, missing = 0;", 0, None),
      ("fit.linear = (before + abs_sum) * inv_s;", 0, "minus")]),
]

# Branches no input can take, by a piece of their line, and why.
unreachable = [
    ("search.cpp", "while (b + 2 < n && refined > p[b + 2].mz) ++b;",
     "with the usable peaks in order, a start that is re-centred has its peaks at offsets 1 and 2 "
     "after it, above the refined m/z, so the walk never reaches the end of the list"),
    ("search.cpp", "} else if (v <= 4) {",
     "the shortcuts take tolerances below 0.45 spacings only, so a peak within the backward pass "
     "(4 + tolerance spacings) rounds to an offset of at most 4"),
    ("search.cpp", "if (noise_bound && s > 0) {",
     "the noise bound needs every intensity positive, and then the amplitude is positive"),
    ("search.cpp", "backward[v] = q;",
     "loop-shape branches of the compiler's copies of this lambda, one per caller"),
    ("search.cpp", "if (o > back_end || std::fabs(o - v) > zt) continue;",
     "in the copies for offset 0 no peak of the window lies beyond the backward pass"),
    ("evaluation.cpp", "if (!(s > 0) || !(inv_s > 0) || !std::isfinite(s)) return false;",
     "an infinite amplitude has already failed at 1 / S > 0"),
    ("isotope_patterns.cpp", "if (t.pending.size() > 100000) build_cache(t);",
     "a guard for 100,000 moves pending at once; no list of a test makes as many"),
]

def load(name):
    path = os.path.join(sys.argv[1], name + ".gcov.json.gz")
    data = json.load(gzip.open(path))
    return next(f for f in data["files"] if f["file"].endswith("analysis/" + name))

source = {}
chosen = {}  # file -> the lines of the functions named (of a cloned one, the clone run most)
for name, wanted in functions.items():
    f = load(name)
    source[name] = open(f["file"]).read().split("\n")
    best = {}
    for fn in f["functions"]:
        if not any(w in fn["demangled_name"] for w in wanted):
            continue
        base = fn["name"].split(".")[0] + str(fn["start_line"])
        if base not in best or fn["execution_count"] > best[base]["execution_count"]:
            best[base] = fn
    keep = {fn["name"] for fn in best.values()}
    chosen[name] = sorted((l for l in f["lines"] if l.get("function_name") in keep), key=lambda l: l["line_number"])

def count(name, piece, nth, what):
    lines = chosen[name]
    hits = [i for i, l in enumerate(lines) if piece in source[name][l["line_number"] - 1]]
    if nth >= len(hits):
        return None
    i = hits[nth]
    if what is None:
        return lines[i]["count"]
    if what == "minus":
        return -lines[i]["count"]
    if what == "left":
        return lines[i]["count"] - lines[i + 1]["count"]
    return lines[i]["branches"][what]["count"]

print(f"{'way through the shortcuts':<84} count")
for label, name, parts in ways:
    counts = [count(name, *part) for part in parts]
    shown = "(line not found)" if None in counts else sum(counts)
    print(f"{label:<84} {shown}")
print()
print("never reached by the table:")
missing = []
for name in functions:
    seen = set()
    for l in chosen[name]:
        text = source[name][l["line_number"] - 1].strip()
        zero = [i for i, b in enumerate(l["branches"]) if b["count"] == 0]
        if (l["count"] == 0 or zero) and l["line_number"] not in seen:
            seen.add(l["line_number"])
            what = "line" if l["count"] == 0 else "branches " + ",".join(map(str, zero))
            why = next((r for f, piece, r in unreachable if f == name and piece in text), None)
            missing.append((why, f"  {name}:{l['line_number']} {what}: {text}"))
for line in [m[1] for m in missing if m[0] is None] or ["  nothing that can be"]:
    print(line)
print()
print("cannot be reached:")
for why, line in missing:
    if why is not None:
        print(line)
        print("    " + why)
EOF
