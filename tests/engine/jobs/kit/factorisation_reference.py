#!/usr/bin/python3
"""The drum kit split's initial activations and factorisation written with
numpy from their definitions: DIR holds v.f32 (F x K), w0.f64 (8 x J x K),
onset.f64 (8 x K) and the engine's h0.f64, w1/h1.f64 (after iteration 1)
and w40/h40.f64 (after 40). Fails above 1e-9 relative."""
import sys

import numpy as np

folder, frames, bands, slots = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


def load(name, dtype, shape):
    return np.fromfile(f"{folder}/{name}", dtype=dtype).reshape(shape)


v = load("v.f32", "<f4", (frames, bands))
w0 = load("w0.f64", "<f8", (8, slots, bands))
onset = load("onset.f64", "<f8", (8, bands))
rise = np.maximum(0.0, v.astype(np.float64) - np.vstack([np.zeros((1, bands)), v[:-1].astype(np.float64)]))
h = (rise @ onset.T).T / onset.sum(axis=1)[:, None] + 1e-9


def ratio(w, h):
    model = np.full((frames, bands), 1e-12)
    for m in range(slots):
        model[m:] += (h[:, :frames - m].T @ w[:, m, :]) if frames > m else 0
    return (v.astype(np.float64) / model).astype(np.float32)


def iterate(w, h, i):
    r = ratio(w, h).astype(np.float64)
    sigma = w.sum(axis=(1, 2))
    num = np.zeros((8, frames))
    for m in range(slots):
        if m < frames:
            num[:, :frames - m] += w[:, m, :] @ r[m:].T
    h = h * num / np.maximum(1e-12, sigma)[:, None]
    r = ratio(w, h).astype(np.float64)
    alpha = (i / -40 + 1) ** 3
    y = np.zeros_like(w)
    x = np.zeros((8, slots))
    for m in range(slots):
        if m < frames:
            y[:, m, :] = h[:, :frames - m] @ r[m:]
            x[:, m] = h[:, :frames - m].sum(axis=1)
    w = alpha * w0 + w * y / np.maximum(1e-12, x)[:, :, None] * (1 - alpha)
    s = w.sum(axis=(1, 2))
    keep = s > 1e-12
    w[keep] /= s[keep][:, None, None]
    h[keep] *= s[keep][:, None]
    return w, h


def compare(name, ours, reference):
    error = np.max(np.abs(ours - reference) / np.maximum(np.abs(reference), 1e-300))
    print(f"{name}: largest relative difference {error:.3g}")
    return error <= 1e-9


ok = compare("initial activations", load("h0.f64", "<f8", (8, frames)), h)
w = w0.copy()
for i in range(1, 41):
    w, h = iterate(w, h, i)
    if i in (1, 40):
        ok &= compare(f"templates after {i}", load(f"w{i}.f64", "<f8", (8, slots, bands)), w)
        ok &= compare(f"activations after {i}", load(f"h{i}.f64", "<f8", (8, frames)), h)
sys.exit(0 if ok else 1)
