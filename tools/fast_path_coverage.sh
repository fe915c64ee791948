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
import gzip, json, os, re, sys

# The code of the shortcuts, by function, and the ways through it worth a
# name: (label, file, [(a piece of a source line, which occurrence of it in
# those functions, what to count)]), the counts summed. What to count: None
# for the line's own count, a number for that branch of the line, "minus"
# or "minus N" for minus either. (Of "if (...) return;" the compiler may
# put the return on either branch; each index here is the one that the
# counts of the lines around it confirm.) A function is named by a piece of its name as gcov gives it;
# functions inlined everywhere (the walk's stages) have no entry of their
# own, and their lines count by the source definition that holds them.
functions = {
    "search.cpp": ["find_matches(", "FastWalk::", "collect_usable", "hand_on", "store_match"],
    "evaluation.cpp": ["fit_pattern", "certainly_ineligible", "ruled_out_early", "has_eligible_pattern"],
    "isotope_patterns.cpp": ["approximate_candidates", "leaves_mass_cache"],
}
S, E = "search.cpp", "evaluation.cpp"
eligible = "has_eligible_pattern(context_, rec_, s, mass)) return;"
ways = [
    ("lists searched with the shortcuts on", S, [("if (!collect_usable(peaks, ", 0, None)]),
    ("  handed to the plain walk (unsorted; tolerance negative, unknown or too wide)", S,
     [("find_matches_plain(context, matches, run, peaks, charge, first, last);", 1, None)]),
    ("sparse starts: vector bound pass (every intensity positive)", S, [("Double4 on4 = {0, 0, 0, 0}", 0, None)]),
    ("  settled by the grid count", S, [("__builtin_popcountll", 0, 1)]),
    ("  settled by the amplitude bound", S, [("rules_.amplitude_certainly_fails(amplitude_high)) return true;", 0, 1)]),
    ("  settled by the noise bound", S, [("rules_.noise_certainly_fails(noise_low, amplitude_high)) return true;", 0, 1)]),
    ("  classification beyond its room", S, [("saved = in_pass <= kSavedRoom", 0, 0)]),
    ("sparse starts: exact pass", S, [("obs[0] = s.h;", 0, None)]),
    ("  walking the peaks (an intensity not positive, or no room)", S,
     [("if (!(o < 16)) break;  // also the sentinel", 0, 1), ("if (i > 15) break;", 0, 1)]),
    ("dense starts: vector window bounds (every intensity positive)", S, [("lanes_kept = lanes <= kLaneRoom;", 0, None)]),
    ("  settled by the grid count", S, [("too_few_offsets(filled + 1)", 0, 0)]),
    ("  settled by the amplitude bound", S, [("rules_.amplitude_certainly_fails(amplitude_high)) return true;", 1, 0)]),
    ("  settled by the noise bound", S,
     [("rules_.noise_certainly_fails(prefix_[pass_end_] - prefix_[ub + 1], grid_high,", 0, 1)]),
    ("  lanes kept for the exact pass", S, [("if (s.lanes_kept) {", 0, 0)]),
    ("dense starts: windows walked exactly (an intensity not positive, over 512 lanes)", S,
     [("forward_lo_[i] - s.margin", 1, None)]),
    # The line's branch is m <= hi; the peaks on the grid are those the sum takes.
    ("  peaks in a window's rounding margin but off the grid", S,
     [("const bool on = m <= hi && rules_.on_grid(r);", 0, 0), ("sum += on ? uh[j + t] : 0.0;", 0, "minus 0")]),
    ("starts re-centred", S, [("hand_on(p_, n_, ", 0, None)]),
    ("sparse: ended by the noise test", S, [("rules_.noise_fails(st.off_grid, s)) return;", 0, 1)]),
    ("sparse: no eligible pattern, settled before evaluation", S, [(eligible, 0, 5)]),
    ("sparse: evaluated", S, [("evaluate_match(context_, run_, rec_, mass)) return;", 0, None)]),
    ("dense: ended by the noise bound on the exact sums", S,
     [("rules_.noise_certainly_fails(prefix_[pass_end_] - prefix_[ub + 1], st.on_grid,", 0, 1)]),
    ("dense: no eligible pattern, settled before the off-grid sum", S, [(eligible, 1, 5)]),
    ("dense: evaluated", S, [("evaluate_match(context_, run_, rec_, mass)) return;", 1, None)]),
    ("either: pattern work that can warn, nothing settled early", S, [(eligible, 0, 1), (eligible, 1, 1)]),
    ("evaluation: approximate patterns asked for", E, [("tables.approximate_candidates(mass)", 0, None)]),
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
    ("search.cpp", "noise_bound_ && s > 0 &&",
     "the noise bound needs every intensity positive, and then the amplitude is positive"),
    ("search.cpp", "backward_[v] = q;",
     "one side in each caller's copy of the backward window walk: for offset 0 the window's top lies "
     "above the start, so q passes it; for offsets 1 to 4 it lies below the start, so q stays at or below it"),
    ("search.cpp", "const double o = (s.e - um[j]) * rules_.z;",
     "the end-of-pass test of the next line, placed here too: in the copies for offset 0 no peak of "
     "the window lies beyond the backward pass"),
    ("search.cpp", "rules_.past_back_end(o) || !rules_.on_grid(o - v)",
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

def extent(text, name):
    """The lines (1-based, inclusive) of the first definition of name in
    the source: a class or struct of that name, or a line where it is
    followed by "(" with nothing open before it (not a call); None if none."""
    word = re.escape(name.strip(":("))
    for i, line in enumerate(text):
        code = re.sub(r'"[^"]*"', '""', line.split("//")[0])
        m = re.search(r"\b(?:class|struct)\s+" + word + r"\b", code) or re.search(r"\b" + word + r"\s*\(", code)
        if not m or "(" in code[:m.start()]:
            continue
        depth, opened = 0, False
        for k in range(i, len(text)):
            body = re.sub(r'"[^"]*"', '""', text[k].split("//")[0])
            if not opened and ";" in body.split("{")[0]:
                break  # a declaration
            depth += body.count("{") - body.count("}")
            opened = opened or "{" in body
            if opened and depth <= 0:
                return (i + 1, k + 1)
    return None

source = {}
chosen = {}  # file -> the lines of the functions named (of a cloned one, the clone run most)
for name, wanted in functions.items():
    f = load(name)
    source[name] = open(f["file"]).read().split("\n")
    best, clones = {}, {}
    for fn in f["functions"]:
        if not any(w in fn["demangled_name"] for w in wanted):
            continue
        base = fn["name"].split(".")[0] + str(fn["start_line"])
        clones[base] = clones.get(base, 0) + 1
        if base not in best or fn["execution_count"] > best[base]["execution_count"]:
            best[base] = fn
    keep = {fn["name"] for fn in best.values()}
    spans = [e for e in (extent(source[name], w) for w in wanted) if e]
    inlined = [dict(l) for l in f["lines"]
               if not l.get("function_name") and any(a <= l["line_number"] <= b for a, b in spans)]
    # An inlined line's branches are those of each copy in turn, one copy
    # per clone of the function it is inlined into: keep the copy run most.
    copies = max(clones.values(), default=1)
    if copies > 1:
        totals = [0] * copies
        for l in inlined:
            if len(l["branches"]) % copies == 0:
                size = len(l["branches"]) // copies
                for c in range(copies):
                    totals[c] += sum(b["count"] for b in l["branches"][c * size:(c + 1) * size])
        run = totals.index(max(totals))
        for l in inlined:
            if len(l["branches"]) % copies == 0:
                size = len(l["branches"]) // copies
                l["branches"] = l["branches"][run * size:(run + 1) * size]
    named = [l for l in f["lines"] if l.get("function_name") in keep]
    chosen[name] = sorted(named + inlined, key=lambda l: l["line_number"])

def count(name, piece, nth, what):
    lines = chosen[name]
    hits = [l for l in lines if piece in source[name][l["line_number"] - 1]]
    if nth >= len(hits):
        return None
    line = hits[nth]
    sign = 1
    if isinstance(what, str):  # "minus" or "minus N"
        sign, what = -1, int(what[5:]) if what[5:] else None
    if what is None:
        return sign * line["count"]
    if what >= len(line["branches"]):
        return None
    return sign * line["branches"][what]["count"]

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
