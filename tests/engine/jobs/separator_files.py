"""Weights files of the neural separator for job tests: every tensor points
into one shared pool of seeded random floats, so a file of real-size
networks stays small. Batch-norm statistics are measured on a random patch
with torch so that activations stay near 1.

    write_separator_file(path, "spleeter-4stems-1", networks=4, seed=1)
    write_zero_file(path, "spleeter-4stems-1", networks=4)
"""

import json
import struct
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "separation"))
from network_reference import Network, read_weights  # noqa: E402,F401

LARGEST = 25 * 256 * 512

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "examples" / "jobs"))
from weight_files import separator_layers as layers  # noqa: E402


def _write(path, model, entries, pool):
    header = json.dumps({"model": model, "tensors": entries}).encode()
    with open(path, "wb") as f:
        f.write(b"RAVIVID1" + struct.pack("<I", len(header)) + header)
        f.write(np.asarray(pool, dtype="<f4").tobytes())


def write_zero_file(path, model, networks):
    """Every weight, bias and statistic 0 (variances too, so the folded
    normalisations are 0)."""
    entries = []
    for index in range(networks):
        for conv, shape, bias, norm, n in layers(index):
            entries.append({"name": conv + "/kernel", "shape": shape, "offset": 0})
            entries.append({"name": conv + "/bias", "shape": [bias], "offset": 0})
            if norm:
                for part in ("/gamma", "/beta", "/moving_mean", "/moving_variance"):
                    entries.append({"name": norm + part, "shape": [n], "offset": 0})
    _write(path, model, entries, np.zeros(LARGEST, dtype=np.float32))


def write_separator_file(path, model, networks, seed):
    """Kernels and biases from the pool (uniform in -0.05..0.05, which keeps
    the raw skips near unit scale); each normalisation's mean and variance
    measured on a random patch so that its output is near unit scale."""
    rng = np.random.default_rng(seed)
    pool = [rng.uniform(-0.05, 0.05, LARGEST + 4096).astype(np.float32)]
    used = pool[0].size

    def constant(value, n):
        nonlocal used
        pool.append(np.full(n, value, dtype=np.float32))
        used += n
        return (used - n) * 4

    ones = constant(1.0, 512)
    zeros = constant(0.0, 512)
    entries = []
    probe = torch.from_numpy(rng.uniform(0.0, 2.0, (1, 2, 64, 128)).astype(np.float32))
    for index in range(networks):
        picked = {}
        for conv, shape, bias, norm, n in layers(index):
            count = int(np.prod(shape))
            start = int(rng.integers(0, LARGEST + 4096 - count + 1))
            picked[conv + "/kernel"] = (shape, start)
            picked[conv + "/bias"] = ([bias], int(rng.integers(0, LARGEST)))
        # Measure each normalisation's input on the probe, layer by layer.
        pool_values = pool[0]

        def tensor(key):
            shape, start = picked[key]
            return torch.from_numpy(pool_values[start:start + int(np.prod(shape))].reshape(shape).copy())

        stats = {}
        specs = layers(index)
        h, skips = probe, []
        for l in range(6):
            conv, _, _, norm, _ = specs[l]
            w = tensor(conv + "/kernel").permute(3, 2, 0, 1).contiguous()
            y = F.conv2d(F.pad(h, (1, 2, 1, 2)), w, tensor(conv + "/bias"), stride=2)
            mean, var = float(y.mean()), float(y.var()) + 1e-3
            stats[norm] = (mean, var)
            if l < 5:
                skips.append(y)
                h = F.elu((y - mean) / np.sqrt(var + 0.001))
            else:
                h = y
        for d in range(6):
            conv, _, _, norm, _ = specs[6 + d]
            w = tensor(conv + "/kernel").permute(3, 2, 0, 1).contiguous()
            size = (2 * h.shape[2], 2 * h.shape[3])
            y = F.elu(F.conv_transpose2d(h, w, tensor(conv + "/bias"), stride=2, padding=1)[:, :, :size[0], :size[1]])
            mean, var = float(y.mean()), float(y.var()) + 1e-3
            stats[norm] = (mean, var)
            y = (y - mean) / np.sqrt(var + 0.001)
            h = torch.cat([skips[4 - d], y], dim=1) if d < 5 else y
        for conv, shape, bias, norm, n in specs:
            for key in (conv + "/kernel", conv + "/bias"):
                s, start = picked[key]
                entries.append({"name": key, "shape": s, "offset": start * 4})
            if norm:
                mean, var = stats[norm]
                entries.append({"name": norm + "/gamma", "shape": [n], "offset": ones})
                entries.append({"name": norm + "/beta", "shape": [n], "offset": zeros})
                entries.append({"name": norm + "/moving_mean", "shape": [n], "offset": constant(mean, n)})
                entries.append({"name": norm + "/moving_variance", "shape": [n], "offset": constant(var, n)})
    _write(path, model, entries, np.concatenate(pool))
