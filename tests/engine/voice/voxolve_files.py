"""Voxolve weights files for tests: the network's 112 tensors by name and
shape, filled with seeded random floats (variances positive), written in the
"RAVIVID1" layout. A file can be changed on the way: tensors dropped,
reshaped, listed twice or given other entry members, the header replaced.

    write_voxolve_file(path, seed=1)
    python3 voxolve_files.py write <path> <seed>
"""

import json
import struct
import sys
from pathlib import Path

import numpy as np

MODEL_ID = "deepfilternet3-1"


sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "examples" / "jobs"))
from weight_files import voxolve_tensor_table as tensor_table  # noqa: E402


def voxolve_tensors(seed, scaled=False):
    """[(name, shape, float32 values)]: uniform in -0.5..0.5, running
    variances in 0.25..2. Scaled: weights uniform with a spread of
    1/sqrt(fan-in), so that activations stay near unit scale through the
    network; norm weights near 1, biases, means and GRU biases small."""
    rng = np.random.default_rng(seed)
    out = []
    for name, shape in tensor_table():
        n = int(np.prod(shape))
        if name.endswith("running_var"):
            low, high = (0.25, 2.0) if not scaled else (0.5, 1.5)
        elif not scaled:
            low, high = -0.5, 0.5
        elif len(shape) == 1:
            low, high = (0.5, 1.5) if name.endswith(".weight") else (-0.1, 0.1)
        else:
            fan_in = shape[1] if len(shape) in (2, 3) else int(np.prod(shape[1:]))
            spread = np.sqrt(3.0 / fan_in)
            low, high = -spread, spread
        out.append((name, list(shape), rng.uniform(low, high, n).astype(np.float32)))
    return out


def write_raw(path, header_bytes, data_bytes, magic=b"RAVIVID1", length=None):
    """The file as given; length overrides the header length field."""
    with open(path, "wb") as f:
        f.write(magic + struct.pack("<I", len(header_bytes) if length is None else length))
        f.write(header_bytes + data_bytes)


def write_voxolve_file(path, seed=1, tensors=None, model=MODEL_ID, entry=None, extra_bytes=b"", scaled=False):
    """A weights file of these tensors (default: voxolve_tensors(seed)), laid
    one after another. entry(name, dict) may change or replace each header
    entry (None drops it from the header; its values stay in the data)."""
    tensors = voxolve_tensors(seed, scaled) if tensors is None else tensors
    entries, data, offset = [], [], 0
    for name, shape, values in tensors:
        item = {"name": name, "shape": shape, "offset": offset}
        if entry is not None:
            item = entry(name, item)
        if item is not None:
            entries.append(item)
        data.append(np.asarray(values, dtype="<f4").tobytes())
        offset += values.size * 4
    header = {"tensors": entries} if model is None else {"model": model, "tensors": entries}
    write_raw(path, json.dumps(header).encode(), b"".join(data) + extra_bytes)


def read_voxolve_file(path):
    """{name: float32 array of its shape} from a file's own header (the first
    entry of each name; offsets in bytes, rounded down to whole floats)."""
    raw = Path(path).read_bytes()
    length = struct.unpack("<I", raw[8:12])[0]
    header = json.loads(raw[12:12 + length])
    data = np.frombuffer(raw[12 + length:], dtype="<f4")
    out = {}
    for item in header["tensors"]:
        if item["name"] in out:
            continue
        count = int(np.prod(item["shape"]))
        first = int(item["offset"]) // 4
        out[item["name"]] = data[first:first + count].reshape(item["shape"]).astype(np.float32)
    return out


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "write":
        write_voxolve_file(sys.argv[2], int(sys.argv[3]), scaled=sys.argv[4:] == ["scaled"])
    else:
        sys.exit("usage: voxolve_files.py write <path> <seed> [scaled]")
