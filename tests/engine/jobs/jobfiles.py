"""Jobs for end-to-end tests: writes the job file, the blob and WAV inputs,
runs `zent-engine job`, and returns its lines and the audio it wrote.

The engine is $ZENT_ENGINE, else build/bin/zent-engine of this checkout.

    from jobfiles import Job, write_wav
    write_wav(folder / "in.wav", samples, 48000)            # frames x channels
    run = Job("levels", 48000, params={"overview": 100},
              arrays={"peakFrom": np.array([0.0])}, inputs=[folder / "in.wav"]).run(folder)
    run.status, run.lines, run.last, run.audio, run.rate

JobFolder is a unittest base class with a scratch folder per test and the
ok / fails checks every job test makes.
"""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
ENGINE = os.environ.get("ZENT_ENGINE") or str(ROOT / "build" / "bin" / "zent-engine")

# numpy element types of the blob's array types.
ARRAY_TYPES = {np.dtype("<f4"): "f32", np.dtype("<f8"): "f64", np.dtype("<i4"): "i32", np.dtype("u1"): "u8"}

_SAMPLE_FORMATS = {  # name: (format tag, bits, numpy type)
    "f32": (3, 32, "<f4"),
    "f64": (3, 64, "<f8"),
    "i16": (1, 16, "<i2"),
    "i32": (1, 32, "<i4"),
}


def _frames(samples):
    samples = np.asarray(samples)
    return samples.reshape(-1, 1) if samples.ndim == 1 else samples


def wav_bytes(samples, rate, fmt="f32", chunks_before=(), data_size=None, extensible=False, format_after_data=False,
              mask=0):
    """The bytes of a RIFF WAV file. Integer formats take integer samples (i24
    as int32 values), float formats floats. chunks_before: (id, payload)
    pairs written before "fmt "; data_size overrides the data chunk's size
    field; format_after_data puts "fmt " last; a channel mask makes the
    format chunk extensible."""
    extensible = extensible or mask != 0
    samples = _frames(samples)
    channels = samples.shape[1]
    if fmt == "i24":
        tag, bits = 1, 24
        ints = samples.astype("<i4").reshape(-1)
        data = b"".join(int(v & 0xFFFFFF).to_bytes(3, "little") for v in ints)
    else:
        tag, bits, dtype = _SAMPLE_FORMATS[fmt]
        data = samples.astype(dtype).tobytes()
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * align, align, bits)
    if extensible:
        guid_tail = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
        body += struct.pack("<HHI", 22, bits, mask) + struct.pack("<H", tag) + guid_tail
    fmt_chunk = _chunk(b"fmt ", body)
    data_chunk = _chunk(b"data", data, data_size)
    parts = b"".join(_chunk(cid, payload) for cid, payload in chunks_before)
    parts += data_chunk + fmt_chunk if format_after_data else fmt_chunk + data_chunk
    return b"RIFF" + struct.pack("<I", 4 + len(parts)) + b"WAVE" + parts


def _chunk(cid, payload, size=None):
    head = cid + struct.pack("<I", len(payload) if size is None else size)
    return head + payload + (b"\0" if len(payload) % 2 else b"")


def write_wav(path, samples, rate, fmt="f32", **layout):
    Path(path).write_bytes(wav_bytes(samples, rate, fmt, **layout))


def read_wav(path):
    """(rate, float64 frames x channels) of a RIFF or RF64 WAV of integer PCM
    or IEEE float samples (plain or extensible format chunk)."""
    raw = Path(path).read_bytes()
    if raw[:4] not in (b"RIFF", b"RF64") or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    at, fmt, data, data64 = 12, None, None, None
    while at + 8 <= len(raw):
        cid, size = raw[at:at + 4], struct.unpack_from("<I", raw, at + 4)[0]
        body = at + 8
        if cid == b"ds64":
            data64 = struct.unpack_from("<Q", raw, body + 8)[0]
        elif cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", raw, body)
            if fmt[0] == 0xFFFE:
                fmt = (struct.unpack_from("<H", raw, body + 24)[0],) + fmt[1:]
        elif cid == b"data":
            if size == 0xFFFFFFFF and data64 is not None:
                size = data64
            data = raw[body:body + size]
        at = body + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    dtype = {(3, 32): "<f4", (3, 64): "<f8", (1, 16): "<i2", (1, 32): "<i4"}[(tag, bits)]
    values = np.frombuffer(data[:len(data) // (channels * bits // 8) * channels * bits // 8], dtype=dtype)
    values = values.astype(np.float64)
    if tag == 1:
        values /= 2.0 ** (bits - 1)
    return rate, values.reshape(-1, channels)


class Run:
    def __init__(self, status, output, out_path):
        self.status = status
        self.output = output
        self.lines = [json.loads(line) for line in output.splitlines() if line]
        self.out_path = Path(out_path)
        self.rate, self.audio = read_wav(out_path) if self.out_path.exists() else (None, None)

    @property
    def last(self):
        return self.lines[-1]

    @property
    def result(self):
        return self.last.get("result")


class Job:
    """One job: its kind, rate, params (a dict), named arrays (name: numpy
    array of float32, float64, int32 or uint8) and input paths."""

    def __init__(self, kind, rate, params=None, arrays=None, inputs=()):
        self.kind, self.rate = kind, rate
        self.params = params
        self.arrays = arrays or {}
        self.inputs = [str(p) for p in inputs]

    def files(self):
        """(job file text, blob bytes); each array at an 8-byte aligned offset."""
        blob, described = b"", {}
        for name, values in self.arrays.items():
            values = np.ascontiguousarray(values)
            if values.dtype not in ARRAY_TYPES:
                raise ValueError(f"array {name}: no blob type for {values.dtype}")
            described[name] = {"type": ARRAY_TYPES[values.dtype], "offset": len(blob), "length": values.size}
            blob += values.astype(values.dtype.newbyteorder("<")).tobytes()
            blob += b"\0" * (-len(blob) % 8)
        job = {"kind": self.kind, "rate": self.rate}
        if self.inputs:
            job["inputs"] = self.inputs
        if self.params is not None:
            job["params"] = self.params
        if described:
            job["arrays"] = described
        return json.dumps(job), blob

    def write(self, folder):
        folder = Path(folder)
        text, blob = self.files()
        (folder / "job.json").write_text(text)
        (folder / "blob.bin").write_bytes(blob)
        return folder / "job.json", folder / "blob.bin"

    def run(self, folder, *options, out=None, env=None):
        job, blob = self.write(folder)
        out = Path(out) if out else Path(folder) / "out.wav"
        if out.exists():
            out.unlink()
        return run_command([str(job), str(blob), str(out), *options], out, env)


def run_command(args, out, env=None):
    """Runs `zent-engine job` with these arguments."""
    environment = dict(os.environ, **(env or {}))
    done = subprocess.run([ENGINE, "job", *args], capture_output=True, text=True, env=environment, check=False)
    return Run(done.returncode, done.stdout, out)


class JobFolder(unittest.TestCase):
    """A scratch folder per test, with the checks of a job's last line."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zent-job-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return self.dir / name

    def wav(self, name, samples, rate):
        write_wav(self.path(name), np.asarray(samples, dtype=np.float32), rate)
        return self.path(name)

    def ok(self, job, *options, env=None):
        run = job.run(self.dir, *options, env=env)
        self.assertEqual(run.status, 0, run.output)
        self.assertTrue(run.last["ok"], run.output)
        if run.audio is not None:
            # The success line describes the file written.
            self.assertEqual(run.last["frames"], run.audio.shape[0])
            self.assertEqual(run.last["channels"], run.audio.shape[1])
            self.assertEqual(run.last["rate"], run.rate)
        return run

    def fails(self, job, message):
        """The job ends with status 1, one failure line and no file. JSON has
        no infinity: an Infinity parameter is written as 1e999."""
        text, blob = job.files()
        (self.dir / "job.json").write_text(text.replace("Infinity", "1e999"))
        (self.dir / "blob.bin").write_bytes(blob)
        out = self.path("out.wav")
        run = run_command([str(self.dir / "job.json"), str(self.dir / "blob.bin"), str(out)], out)
        self.assertEqual(run.status, 1, run.output)
        self.assertEqual(run.lines, [{"ok": False, "error": message}])
        self.assertFalse(out.exists())
