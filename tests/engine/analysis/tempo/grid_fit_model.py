"""numpy's weighted least-squares line through onsets on a beat grid
(np.polyfit with weights), against the engine's fitted grid: the period
and the anchor (the line's beat nearest the first beat time) within 1e-9 s,
and the reported spread at least the textbook standard error of the slope.

Run: python3 grid_fit_model.py <grid.txt>
"""

import sys

import numpy as np


def main():
    lines = open(sys.argv[1]).read().split("\n")
    period, anchor, spread, first = (float(v) for v in lines[0].split())
    data = np.array([[float(v) for v in line.split()] for line in lines[1:] if line])
    t, w = data[:, 0], data[:, 1]
    x = np.round((t - t[0]) / period)
    slope, intercept = np.polyfit(x, t, 1, w=np.sqrt(w))
    expected_anchor = intercept + np.floor((first - intercept) / slope + 0.5) * slope
    residual = t - (intercept + slope * x)
    standard_error = np.sqrt(np.sum(residual ** 2) / (len(t) - 2)) / np.sqrt(np.sum((x - x.mean()) ** 2))
    print(f"period {period:.12f} s, numpy {slope:.12f} s; anchor {anchor:.12f} s, numpy {expected_anchor:.12f} s;"
          f" spread {spread:.3e} s, standard error {standard_error:.3e} s")
    failures = []
    if abs(period - slope) > 1e-9:
        failures.append("period")
    if abs(anchor - expected_anchor) > 1e-9:
        failures.append("anchor")
    if spread < standard_error * (1 - 1e-9):
        failures.append("spread")
    if failures:
        sys.exit("differs from numpy: " + ", ".join(failures))


if __name__ == "__main__":
    main()
