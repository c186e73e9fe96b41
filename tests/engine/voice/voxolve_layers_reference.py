"""The Voxolve FFT against numpy.fft.fft and the GRU layer against
torch.nn.GRU (float32), on the engine's dumps in <dir>:
  fft_in.c128, fft_out.c128          960 complex inputs and the engine's transform
  gru_ih.f32, gru_hh.f32             256 x 768 each, input-major (the engine's layout)
  gru_bih.f32, gru_bhh.f32           768 each
  gru_in.f32, gru_out.f32            30 x 256 each, state starting at zero

    python3 voxolve_layers_reference.py <dir>
"""

import sys
from pathlib import Path

import numpy as np
import torch


def main(folder):
    folder = Path(folder)
    failures = []

    x = np.fromfile(folder / "fft_in.c128", dtype=np.complex128)
    got = np.fromfile(folder / "fft_out.c128", dtype=np.complex128)
    want = np.fft.fft(x)
    fft_error = np.abs(got - want).max() / np.abs(want).max()
    if fft_error > 1e-12:
        failures.append(f"fft {fft_error:.3g}")

    def f32(name, *shape):
        return np.fromfile(folder / name, dtype=np.float32).reshape(shape)

    layer = torch.nn.GRU(256, 256, batch_first=True)
    with torch.no_grad():
        layer.weight_ih_l0.copy_(torch.from_numpy(f32("gru_ih.f32", 256, 768).T.copy()))
        layer.weight_hh_l0.copy_(torch.from_numpy(f32("gru_hh.f32", 256, 768).T.copy()))
        layer.bias_ih_l0.copy_(torch.from_numpy(f32("gru_bih.f32", 768)))
        layer.bias_hh_l0.copy_(torch.from_numpy(f32("gru_bhh.f32", 768)))
        out, _ = layer(torch.from_numpy(f32("gru_in.f32", 1, 30, 256)))
    want = out.numpy()[0]
    got = f32("gru_out.f32", 30, 256)
    gru_error = np.abs(got - want).max()
    if gru_error > 2e-6 or np.abs(want).max() < 0.1:
        failures.append(f"gru {gru_error:.3g}")

    print(f"fft: largest difference {fft_error:.3g} of the peak; gru: largest difference {gru_error:.3g} "
          f"(outputs up to {np.abs(want).max():.3g})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]) if len(sys.argv) == 2 else __doc__)
