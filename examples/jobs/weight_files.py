#!/usr/bin/env python3
"""Writes stand-in weights files for the two neural jobs into a folder:

    python3 examples/jobs/weight_files.py DIR

  DIR/stemvane-4stems.weights   model "spleeter-4stems-1", for "stemvane-model"
  DIR/voxolve.weights           model "deepfilternet3-1", for "voxolve"

The real weights are not shipped with the engine. These files have every
tensor the networks bind, by name and shape, filled with seeded random
values, so a job runs and prints its result line; what it makes is not a
separation, only noise shaped by random networks. The file layout: the magic
"RAVIVID1", the JSON header's length (32-bit little-endian), the header
{"model": ..., "tensors": [{"name", "shape", "offset"}, ...]}, then the
little-endian 32-bit floats. Tensors may share floats: those of the 4-stem
file all read from one pool as long as the largest tensor.

The tensor tables (separator_layers, voxolve_tensor_table) are also what
the tests' weights files are made from.
"""
import json
import os
import random
import struct
import sys
from array import array


def write_weights(path, model, tensors, floats):
    header = json.dumps({"model": model, "tensors": tensors}).encode()
    if sys.byteorder != "little":
        floats.byteswap()
    with open(path, "wb") as f:
        f.write(b"RAVIVID1" + struct.pack("<I", len(header)) + header)
        f.write(floats.tobytes())


def random_floats(count, low, high, seed):
    """count values, uniform in [low, high): a random block of at most 65521, tiled."""
    rng = random.Random(seed)
    block = array("f", (rng.uniform(low, high) for _ in range(min(count, 65521))))
    return (block * (count // len(block) + 1))[:count]


def product(shape):
    n = 1
    for d in shape:
        n *= d
    return n


# The separator: four networks, each a U-Net of six strided convolutions
# down and six transposed convolutions up, each with its batch norm, and a
# last 4 x 4 convolution; kernels are [height, width, in, out].
ENCODER = [2, 16, 32, 64, 128, 256, 512]
DECODER_IN = [512, 512, 256, 128, 64, 32]
DECODER_OUT = [256, 128, 64, 32, 16, 1]


def numbered(kind, number):
    return kind if number == 0 else f"{kind}_{number}"


def separator_layers(index):
    """(conv name, kernel shape, bias size, norm name or None, norm size) of
    network `index`, in binding order."""
    out = []
    for l in range(6):
        out.append((numbered("conv2d", 7 * index + l), [5, 5, ENCODER[l], ENCODER[l + 1]], ENCODER[l + 1],
                    numbered("batch_normalization", 12 * index + l), ENCODER[l + 1]))
    for d in range(6):
        out.append((numbered("conv2d_transpose", 6 * index + d), [5, 5, DECODER_OUT[d], DECODER_IN[d]],
                    DECODER_OUT[d], numbered("batch_normalization", 12 * index + 6 + d), DECODER_OUT[d]))
    out.append((numbered("conv2d", 7 * index + 6), [4, 4, 1, 2], 2, None, 0))
    return out


def separator_tensors(networks):
    """(name, shape) of every tensor, and whether it is a variance."""
    out = []
    for index in range(networks):
        for conv, kernel, bias, norm, channels in separator_layers(index):
            out.append((conv + "/kernel", kernel, False))
            out.append((conv + "/bias", [bias], False))
            if norm:
                for part in ("/gamma", "/beta", "/moving_mean"):
                    out.append((norm + part, [channels], False))
                out.append((norm + "/moving_variance", [channels], True))
    return out


def write_separator(path):
    tensors = separator_tensors(4)
    largest = max(product(shape) for _, shape, _ in tensors)
    # Weights in -0.05..0.05 from offset 0; variances of 1 after them.
    floats = random_floats(largest, -0.05, 0.05, 1) + array("f", [1.0] * 512)
    entries = [{"name": name, "shape": shape, "offset": 4 * largest if variance else 0}
               for name, shape, variance in tensors]
    write_weights(path, "spleeter-4stems-1", entries, floats)


# The voice isolator: its encoder, the two decoders and their grouped
# linear layers and GRUs, as the network binds them.
def norm(prefix, channels):
    return [(f"{prefix}.{part}", [channels]) for part in ("weight", "bias", "running_mean", "running_var")]


def gru(prefix, layer):
    return [(f"{prefix}.weight_ih_l{layer}", [768, 256]), (f"{prefix}.weight_hh_l{layer}", [768, 256]),
            (f"{prefix}.bias_ih_l{layer}", [768]), (f"{prefix}.bias_hh_l{layer}", [768])]


def separable(prefix):
    return [(f"{prefix}.0.weight", [64, 1, 1, 3]), (f"{prefix}.1.weight", [64, 64, 1, 1])] + norm(f"{prefix}.2", 64)


def voxolve_tensor_table():
    """(name, shape) of every tensor the network binds, in binding order."""
    t = [("enc.erb_conv0.1.weight", [64, 1, 3, 3])] + norm("enc.erb_conv0.2", 64)
    for n in (1, 2, 3):
        t += separable(f"enc.erb_conv{n}")
    t += [("enc.df_conv0.1.weight", [64, 1, 3, 3]), ("enc.df_conv0.2.weight", [64, 64, 1, 1])]
    t += norm("enc.df_conv0.3", 64) + separable("enc.df_conv1")
    t += [("enc.df_fc_emb.0.weight", [32, 96, 16]), ("enc.emb_gru.linear_in.0.weight", [16, 32, 16])]
    t += gru("enc.emb_gru.gru", 0) + [("enc.emb_gru.linear_out.0.weight", [16, 16, 32])]
    t += [("erb_dec.emb_gru.linear_in.0.weight", [16, 32, 16])]
    t += gru("erb_dec.emb_gru.gru", 0) + gru("erb_dec.emb_gru.gru", 1)
    t += [("erb_dec.emb_gru.linear_out.0.weight", [16, 16, 32])]
    for p in ("conv3p", "conv2p", "conv1p", "conv0p"):
        t += [(f"erb_dec.{p}.0.weight", [64, 1, 1, 1])] + norm(f"erb_dec.{p}.1", 64)
    for p in ("convt3", "convt2", "convt1"):
        t += separable(f"erb_dec.{p}")
    t += [("erb_dec.conv0_out.0.weight", [1, 64, 1, 3])] + norm("erb_dec.conv0_out.1", 1)
    t += [("df_dec.df_convp.1.weight", [10, 32, 5, 1]), ("df_dec.df_convp.2.weight", [10, 10, 1, 1])]
    t += norm("df_dec.df_convp.3", 10)
    t += [("df_dec.df_gru.linear_in.0.weight", [8, 64, 32])]
    t += gru("df_dec.df_gru.gru", 0) + gru("df_dec.df_gru.gru", 1)
    t += [("df_dec.df_skip.weight", [16, 32, 16]), ("df_dec.df_out.0.weight", [16, 16, 60])]
    return t


def write_voxolve(path):
    entries, floats = [], array("f")
    for index, (name, shape) in enumerate(voxolve_tensor_table()):
        entries.append({"name": name, "shape": shape, "offset": 4 * len(floats)})
        low, high = (0.25, 2.0) if name.endswith("running_var") else (-0.1, 0.1)
        floats += random_floats(product(shape), low, high, 100 + index)
    write_weights(path, "deepfilternet3-1", entries, floats)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: weight_files.py DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    write_separator(os.path.join(sys.argv[1], "stemvane-4stems.weights"))
    write_voxolve(os.path.join(sys.argv[1], "voxolve.weights"))
