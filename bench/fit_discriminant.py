#!/usr/bin/env python3
"""Fits the discriminant's logistic model on labelled species tables.

    fit_discriminant.py FEATURES.tsv [FEATURES.tsv ...]

Each file is what `trust_eval.py --features` writes: the species table's
columns plus `is_true`. Prints the coefficients of the two models of
evidence/discriminant.cpp (with and without spacing evidence), in the order
that file's Model holds them, and the log-loss of each. The features are
bounded exactly as features_of() in evidence/discriminant.cpp bounds them;
change both together. A fit, not a test: run it on training seeds only and
measure on others.
"""

import csv
import math
import sys


def number(row, key):
    value = row.get(key, "")
    if value in ("", None):
        return None
    try:
        return float(value)
    except ValueError:
        return None


def features(row):
    score = number(row, "score")
    score = -50.0 if score is None or not math.isfinite(score) else score
    spacing_z = number(row, "spacing_z")
    drift = number(row, "ratio_drift")
    ratio = number(row, "two_envelope_ratio")
    defect = number(row, "mass_defect_shift")
    partner = row.get("charge_partner", "") != ""
    ms2 = number(row, "ms2_support")
    return spacing_z is not None, [
        1.0,
        min(max(score, -50.0), 150.0) / 20,
        math.log1p(min(abs(spacing_z), 1e4)) if spacing_z is not None else 0.0,
        min(drift, 2.0) if drift is not None else 0.0,
        math.log(min(max(ratio, 1e-3), 1e3)) if ratio is not None else 0.0,
        defect if defect is not None else 0.0,
        1.0 if partner else 0.0,
        min(max(ms2 / 50, 0.0), 2.0) if ms2 is not None else 0.0,
    ]


def solve(a, b):
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        if abs(m[c][c]) < 1e-12:
            m[c][c] = 1e-12
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                for k in range(c, n + 1):
                    m[r][k] -= f * m[c][k]
    return [m[i][n] / m[i][i] for i in range(n)]


def fit(xs, ys, ridge=1e-2, unused=()):
    dim = len(xs[0])
    w = [0.0] * dim
    for _ in range(50):
        grad = [0.0] * dim
        hess = [[0.0] * dim for _ in range(dim)]
        for x, y in zip(xs, ys):
            z = sum(wi * xi for wi, xi in zip(w, x))
            p = 1 / (1 + math.exp(-max(min(z, 30), -30)))
            for i in range(dim):
                grad[i] += (p - y) * x[i]
                for j in range(dim):
                    hess[i][j] += p * (1 - p) * x[i] * x[j]
        for i in range(1, dim):
            grad[i] += ridge * w[i]
            hess[i][i] += ridge
        for i in unused:
            hess[i] = [0.0] * dim
            hess[i][i] = 1.0
            grad[i] = w[i]
        step = solve(hess, grad)
        w = [wi - si for wi, si in zip(w, step)]
        if max(abs(s) for s in step) < 1e-8:
            break
    loss = 0.0
    for x, y in zip(xs, ys):
        z = sum(wi * xi for wi, xi in zip(w, x))
        p = min(max(1 / (1 + math.exp(-max(min(z, 30), -30))), 1e-12), 1 - 1e-12)
        loss -= y * math.log(p) + (1 - y) * math.log(1 - p)
    return w, loss / max(len(xs), 1)


def main():
    rows = []
    for path in sys.argv[1:]:
        with open(path, newline="") as f:
            rows.extend(csv.DictReader(f, delimiter="\t"))
    with_x, with_y, all_x, all_y = [], [], [], []
    for row in rows:
        has_spacing, x = features(row)
        y = 1.0 if row["is_true"] in ("1", "yes", "True", "true") else 0.0
        if has_spacing:
            with_x.append(x)
            with_y.append(y)
        # The model without spacing is fitted on every group, its spacing
        # feature left out, so that it serves runs where spacing is unusable.
        x_without = x[:]
        x_without[2] = 0.0
        all_x.append(x_without)
        all_y.append(y)
    names = ["intercept", "score/20", "ln(1+|spacing_z|)", "ratio_drift", "ln two_envelope_ratio", "mass_defect_shift",
             "charge_partner", "ms2_support/50"]
    for label, xs, ys, unused in (("with spacing", with_x, with_y, ()), ("without spacing", all_x, all_y, (2,))):
        if not xs:
            print(f"{label}: no rows")
            continue
        w, loss = fit(xs, ys, unused=unused)
        print(f"{label}: {len(xs)} groups, {int(sum(ys))} true, log-loss {loss:.4f}")
        for n, c in zip(names, w):
            print(f"  {n:>24} {c:+.4f}")
        print("  {{" + ", ".join(f"{c:.4f}" for c in w) + "}}")


if __name__ == "__main__":
    main()
