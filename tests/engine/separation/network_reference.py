#!/usr/bin/python3
"""A separator network's forward pass written with torch, from the layer
definitions, reading the weights file on its own.

check DIR FRAMES BINS: DIR holds weights.bin (network 0), input.f32 and
  masked.f32 / raw.f32 from the engine; prints the largest differences
  relative to the reference's largest magnitude and fails above 1e-5.
time WEIGHTS THREADS: the forward pass on a seeded 512 x 1024 x 2 patch,
  best of three, in milliseconds.
"""
import json
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F


def read_weights(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"RAVIVID1"
    (length,) = struct.unpack("<I", data[8:12])
    header = json.loads(data[12:12 + length])
    weights = np.frombuffer(data[12 + length:], dtype="<f4")
    tensors = {}
    for t in header["tensors"]:
        count = int(np.prod(t["shape"])) if t["shape"] else 1
        first = t["offset"] // 4
        tensors.setdefault(t["name"], weights[first:first + count].reshape(t["shape"]))
    return tensors


def name(kind, number):
    return kind if number == 0 else f"{kind}_{number}"


class Network:
    def __init__(self, tensors, index):
        def tensor(n):
            return torch.from_numpy(np.array(tensors[n], dtype=np.float32))

        def norm(n):
            return [tensor(n + p) for p in ("/moving_mean", "/moving_variance", "/gamma", "/beta")]

        self.encoder, self.encoder_norm, self.decoder, self.decoder_norm = [], [], [], []
        for layer in range(6):
            conv = name("conv2d", 7 * index + layer)
            # [ky, kx, in, out] -> [out, in, ky, kx]
            self.encoder.append((tensor(conv + "/kernel").permute(3, 2, 0, 1).contiguous(), tensor(conv + "/bias")))
            self.encoder_norm.append(norm(name("batch_normalization", 12 * index + layer)))
        for layer in range(6):
            conv = name("conv2d_transpose", 6 * index + layer)
            # [ky, kx, out, in] -> conv_transpose2d's [in, out, ky, kx]
            self.decoder.append((tensor(conv + "/kernel").permute(3, 2, 0, 1).contiguous(), tensor(conv + "/bias")))
            self.decoder_norm.append(norm(name("batch_normalization", 12 * index + 6 + layer)))
        conv = name("conv2d", 7 * index + 6)
        self.output = (tensor(conv + "/kernel").permute(3, 2, 0, 1).contiguous(), tensor(conv + "/bias"))

    def forward(self, x, raw):
        skips = []
        h = x
        for layer in range(6):
            w, b = self.encoder[layer]
            y = F.conv2d(F.pad(h, (1, 2, 1, 2)), w, b, stride=2)
            if layer < 5:
                skips.append(y)
                mean, var, gamma, beta = self.encoder_norm[layer]
                h = F.elu(F.batch_norm(y, mean, var, gamma, beta, eps=0.001))
            else:
                h = y
        for layer in range(6):
            w, b = self.decoder[layer]
            size = (2 * h.shape[2], 2 * h.shape[3])
            y = F.conv_transpose2d(h, w, b, stride=2, padding=1)[:, :, :size[0], :size[1]]
            mean, var, gamma, beta = self.decoder_norm[layer]
            y = F.batch_norm(F.elu(y), mean, var, gamma, beta, eps=0.001)
            h = torch.cat([skips[4 - layer], y], dim=1) if layer < 5 else y
        w, b = self.output
        y = F.conv2d(h, w, b, padding=3, dilation=2)
        return y if raw else x * torch.sigmoid(y)


def to_torch(values, frames, bins):
    return torch.from_numpy(values.reshape(frames, bins, 2).transpose(2, 0, 1).copy()).unsqueeze(0)


def from_torch(t):
    return t.squeeze(0).permute(1, 2, 0).numpy()


def check(folder, frames, bins):
    torch.set_num_threads(1)
    network = Network(read_weights(folder + "/weights.bin"), 0)
    x = to_torch(np.fromfile(folder + "/input.f32", dtype="<f4"), frames, bins)
    worst = 0.0
    with torch.no_grad():
        for raw, file in ((False, "masked.f32"), (True, "raw.f32")):
            reference = from_torch(network.forward(x, raw)).astype(np.float64)
            ours = np.fromfile(folder + "/" + file, dtype="<f4").reshape(frames, bins, 2).astype(np.float64)
            scale = np.max(np.abs(reference))
            error = np.max(np.abs(ours - reference)) / scale
            print(f"{file}: largest |reference| {scale:.4g}, largest difference {error:.3g} of it")
            worst = max(worst, error)
    sys.exit(0 if worst <= 1e-5 else 1)


def timing(path, threads):
    torch.set_num_threads(threads)
    network = Network(read_weights(path), 0)
    rng = np.random.default_rng(1)
    x = to_torch(rng.random(512 * 1024 * 2, dtype=np.float32), 512, 1024)
    best = float("inf")
    with torch.no_grad():
        for _ in range(3):
            start = time.perf_counter()
            network.forward(x, False)
            best = min(best, time.perf_counter() - start)
    print(f"torch {threads} thread(s): {1000 * best:.0f} ms per network")


if __name__ == "__main__":
    if sys.argv[1] == "check":
        check(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        timing(sys.argv[2], int(sys.argv[3]))
