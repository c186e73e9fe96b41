"""The bound Voxolve weights against numpy, from the weights file's own
reading here: pointwise and GRU matrices transposed, batch norms folded in
float32 (scale = weight / sqrt(var + 1e-5), shift = bias - mean * scale),
everything else in the file's order, and the ERB widths as listed.

    python3 voxolve_model_reference.py write <path>        a seeded file, one offset 6 bytes
    python3 voxolve_model_reference.py check <dir> <path>  the engine's dump in <dir>
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from voxolve_files import read_voxolve_file, write_voxolve_file  # noqa: E402

F = np.float32
ERB_WIDTHS = [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]


def expected_fields(t):
    """{dump name: expected array} for every field of the record."""
    out = {}

    def kernel(field, name):
        out[field] = t[name].reshape(-1)

    def pointwise(field, name):
        w = t[name]
        out[field + ".weights"] = w.reshape(w.shape[0], w.shape[1]).T.reshape(-1)

    def norm(field, prefix):
        weight, bias = t[prefix + ".weight"], t[prefix + ".bias"]
        mean, var = t[prefix + ".running_mean"], t[prefix + ".running_var"]
        scale = (weight / np.sqrt(var + F(1e-5))).astype(F)
        out[field + ".scale"] = scale
        out[field + ".shift"] = (bias - (mean * scale).astype(F)).astype(F)

    def gru(field, prefix, layer):
        for key, name in (("weightIh", "weight_ih"), ("weightHh", "weight_hh")):
            out[f"{field}.{key}"] = t[f"{prefix}.{name}_l{layer}"].T.reshape(-1)
        out[field + ".biasIh"] = t[f"{prefix}.bias_ih_l{layer}"]
        out[field + ".biasHh"] = t[f"{prefix}.bias_hh_l{layer}"]

    kernel("erbConv0", "enc.erb_conv0.1.weight")
    norm("erbConv0Norm", "enc.erb_conv0.2")
    for n in range(3):
        kernel(f"erbConvDepthwise{n}", f"enc.erb_conv{n + 1}.0.weight")
        pointwise(f"erbConvPointwise{n}", f"enc.erb_conv{n + 1}.1.weight")
        norm(f"erbConvNorm{n}", f"enc.erb_conv{n + 1}.2")
    kernel("dfConv0", "enc.df_conv0.1.weight")
    pointwise("dfConv0Pointwise", "enc.df_conv0.2.weight")
    norm("dfConv0Norm", "enc.df_conv0.3")
    kernel("dfConv1Depthwise", "enc.df_conv1.0.weight")
    pointwise("dfConv1Pointwise", "enc.df_conv1.1.weight")
    norm("dfConv1Norm", "enc.df_conv1.2")
    for field, name in (("dfFcEmb", "enc.df_fc_emb.0.weight"), ("embLinearIn", "enc.emb_gru.linear_in.0.weight"),
                        ("embLinearOut", "enc.emb_gru.linear_out.0.weight"),
                        ("erbDecLinearIn", "erb_dec.emb_gru.linear_in.0.weight"),
                        ("erbDecLinearOut", "erb_dec.emb_gru.linear_out.0.weight"),
                        ("dfGruLinearIn", "df_dec.df_gru.linear_in.0.weight"), ("dfSkip", "df_dec.df_skip.weight"),
                        ("dfOut", "df_dec.df_out.0.weight")):
        kernel(field + ".weights", name)
    gru("embGru", "enc.emb_gru.gru", 0)
    for layer in (0, 1):
        gru(f"erbDecGru{layer}", "erb_dec.emb_gru.gru", layer)
        gru(f"dfGru{layer}", "df_dec.df_gru.gru", layer)
    for i, p in enumerate(("conv3p", "conv2p", "conv1p", "conv0p")):
        kernel(f"erbDecSkip{i}", f"erb_dec.{p}.0.weight")
        norm(f"erbDecSkipNorm{i}", f"erb_dec.{p}.1")
    for i, p in enumerate(("convt3", "convt2", "convt1")):
        kernel(f"erbDecConvtDepthwise{i}", f"erb_dec.{p}.0.weight")
        pointwise(f"erbDecConvtPointwise{i}", f"erb_dec.{p}.1.weight")
        norm(f"erbDecConvtNorm{i}", f"erb_dec.{p}.2")
    kernel("erbDecOut", "erb_dec.conv0_out.0.weight")
    norm("erbDecOutNorm", "erb_dec.conv0_out.1")
    kernel("dfConvp", "df_dec.df_convp.1.weight")
    pointwise("dfConvpPointwise", "df_dec.df_convp.2.weight")
    norm("dfConvpNorm", "df_dec.df_convp.3")
    return out


def write(path):
    # "enc.erb_conv0.1.weight" starts 6 bytes in: its first float is float 1.
    write_voxolve_file(path, seed=7,
                       entry=lambda name, item: dict(item, offset=6) if name == "enc.erb_conv0.1.weight" else item)


def check(folder, path):
    t = read_voxolve_file(path)
    expected = expected_fields(t)
    folder = Path(folder)
    dumped = sorted(p.stem for p in folder.glob("*.f32"))
    failures = []
    if dumped != sorted(expected):
        failures.append(f"fields differ: {sorted(set(dumped) ^ set(expected))}")
    for field, values in expected.items():
        got = np.fromfile(folder / (field + ".f32"), dtype=np.float32) if (folder / (field + ".f32")).exists() else None
        if got is None or got.shape != values.shape or not np.array_equal(got, values):
            failures.append(field)
    widths = np.fromfile(folder / "erbWidths.i32", dtype=np.int32)
    if widths.tolist() != ERB_WIDTHS or sum(ERB_WIDTHS) != 481:
        failures.append(f"erbWidths {widths.tolist()}")
    print(f"{len(expected)} fields, {sum(v.size for v in expected.values())} floats compared; "
          f"{len(failures)} differ {failures[:10]}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
