"""Figures of the voxolve network, in one run on one seeded weights file and
one 60 s mono 48 kHz recording: the whole `zent-engine job` at 1, 2, 4 and
8 threads (wall time, as a multiple of real time), next to the reference
forward pass (voxolve_network_reference.py: numpy and torch's GRU) with
torch at one thread and at its default.

Run: python3 voxolve_figures.py (ZENT_ENGINE names the engine).
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "engine" / "jobs"))
from jobfiles import Job, write_wav  # noqa: E402
from voxolve_files import read_voxolve_file, write_voxolve_file  # noqa: E402
from voxolve_network_reference import isolate  # noqa: E402

SECONDS = 60


def main():
    folder = Path(tempfile.mkdtemp(prefix="zent-voxolve-figures-"))
    try:
        model = folder / "model.bin"
        write_voxolve_file(model, seed=1, scaled=True)
        rng = np.random.default_rng(1)
        t = np.arange(SECONDS * 48000) / 48000.0
        x = (0.3 * np.sin(2 * np.pi * 220 * t) + rng.uniform(-0.2, 0.2, t.size)).astype(np.float32)
        write_wav(folder / "in.wav", x[:, None], 48000)
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for threads in ("1", "2", "4", "8"):
            start = time.perf_counter()
            run = Job("voxolve", 48000, params={"model": str(model)}, inputs=[str(folder / "in.wav")]).run(
                folder, env={"ZENT_ENGINE_JOB_THREADS": threads})
            took = time.perf_counter() - start
            assert run.status == 0, run.output
            print(f"zent-engine job, {threads} threads: {took:.2f} s = {SECONDS / took:.1f}x real time")
        tensors = read_voxolve_file(model)
        default = torch.get_num_threads()
        for threads in (1, default):
            torch.set_num_threads(threads)
            start = time.perf_counter()
            isolate(tensors, x, 0.0)
            took = time.perf_counter() - start
            print(f"reference (numpy, torch GRU at {threads} threads): {took:.2f} s = {SECONDS / took:.2f}x real time")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
