"""A second forward pass of the Voxolve network in numpy, written from the
layer definitions without the engine's code or the first reference
(voxolve_network_reference.py): it reads the weights file itself, runs
every frame-parallel layer over all frames of the channel at once (matrix
products, so sums come in BLAS order), runs the five GRU layers as plain
numpy recurrences, and takes the spectra from numpy.fft. Its pieces are
importable so tests can check them one by one.

    weights = read_weights(path)             # {name: float32 array of its shape}
    voice = isolate(weights, samples, gain)  # float32, as long as samples
"""

import json
import struct
from pathlib import Path

import numpy as np

F32 = np.float32
HOP = 480
SIZE = 960
BINS = 481
DF_BINS = 96


def read_weights(path):
    """{name: float32 array}: the first listing of each name, offsets in
    bytes from the start of the data, cut down to whole floats."""
    raw = Path(path).read_bytes()
    (length,) = struct.unpack("<I", raw[8:12])
    header = json.loads(raw[12:12 + length].decode())
    data = np.frombuffer(raw, dtype="<f4", offset=12 + length)
    tensors = {}
    for entry in header["tensors"]:
        name = entry["name"]
        if name in tensors:
            continue
        count = 1
        for d in entry["shape"]:
            count *= int(d)
        start = int(entry["offset"]) // 4
        tensors[name] = np.array(data[start:start + count], dtype=F32).reshape([int(d) for d in entry["shape"]])
    return tensors


# ---- layers -------------------------------------------------------------

def batch_norm(w, prefix):
    """(scale, shift) of a folded batch normalisation, in float."""
    scale = (w[prefix + ".weight"] / np.sqrt(w[prefix + ".running_var"] + F32(1e-5))).astype(F32)
    shift = (w[prefix + ".bias"] - w[prefix + ".running_mean"] * scale).astype(F32)
    return scale, shift


def relu(x):
    """Positive values kept; everything else (NaN, -0) becomes +0."""
    return np.where(x > 0, x, F32(0)).astype(F32)


def norm_relu(x, norm):
    scale, shift = norm
    return relu(x * scale + shift)


def grouped_linear(x, weight):
    """x [..., I] through a grouped layer of file shape [G, I/G, O/G]."""
    groups, per_in, per_out = weight.shape
    lead = x.shape[:-1]
    parts = x.reshape(lead + (groups, per_in))
    y = np.einsum("...gi,gio->...go", parts, weight, optimize=True)
    return y.reshape(lead + (groups * per_out,)).astype(F32)


def pointwise(x, weight):
    """x [..., in] through a 1 x 1 convolution of file shape [out, in, 1, 1]."""
    return (x @ weight[:, :, 0, 0].T).astype(F32)


def gru_layer(x, w, prefix, layer, state):
    """Runs one GRU layer (gates r, z, n) over the rows of x; returns the
    hidden state after each row and the final state."""
    w_ih = w[f"{prefix}.weight_ih_l{layer}"]
    w_hh = w[f"{prefix}.weight_hh_l{layer}"]
    b_ih = w[f"{prefix}.bias_ih_l{layer}"]
    b_hh = w[f"{prefix}.bias_hh_l{layer}"]
    projected = (x @ w_ih.T + b_ih).astype(F32)
    h = np.array(state, dtype=F32)
    out = np.zeros((x.shape[0], 256), dtype=F32)
    one = F32(1)
    for t in range(x.shape[0]):
        hidden = (w_hh @ h + b_hh).astype(F32)
        p = projected[t]
        r = one / (np.exp(-(p[:256] + hidden[:256])) + one)
        z = one / (np.exp(-(p[256:512] + hidden[256:512])) + one)
        n = np.tanh(r * hidden[512:] + p[512:])
        h = (z * h + (one - z) * n).astype(F32)
        out[t] = h
    return out, h


def depthwise(x, kernel, stride):
    """Along the rows of x [frames, rows, 64] with taps at rows j*stride - 1,
    j*stride, j*stride + 1 (zero outside); kernel file shape [64, 1, 1, 3]."""
    frames, rows, channels = x.shape
    out_rows = rows // stride
    padded = np.zeros((frames, rows + 2, channels), dtype=F32)
    padded[:, 1:rows + 1] = x
    taps = kernel[:, 0, 0, :]  # [64, 3]
    y = np.zeros((frames, out_rows, channels), dtype=F32)
    for j in range(3):
        y += padded[:, j:j + stride * out_rows:stride] * taps[:, j]
    return y


def separable(x, w, prefix, stride):
    """Depthwise, pointwise, norm and ReLU of the block named prefix (".0",
    ".1", ".2")."""
    d = depthwise(x, w[prefix + ".0.weight"], stride)
    return norm_relu(pointwise(d, w[prefix + ".1.weight"]), batch_norm(w, prefix + ".2"))


def conv3x3(planes, kernel):
    """planes [frames, 3 time rows, bins, inputs]; kernel [64, 1, 3, 3]:
    output channel c sums kernel[c, 0, r, q] * plane r at bin b + q - 1
    (zero outside). With two inputs (real, imaginary), channels 0..31 read
    the first and 32..63 the second."""
    frames, _, bins, inputs = planes.shape
    padded = np.zeros((frames, 3, bins + 2, inputs), dtype=F32)
    padded[:, :, 1:bins + 1] = planes
    k = kernel[:, 0]  # [64, 3, 3]
    source = np.repeat(np.arange(inputs), 64 // inputs)  # input of each channel
    acc = np.zeros((frames, bins, 64), dtype=F32)
    for r in range(3):
        for q in range(3):
            acc += padded[:, r, q:q + bins][:, :, source] * k[:, r, q]
    return acc


# ---- spectra ------------------------------------------------------------

def window():
    i = np.arange(SIZE, dtype=np.float64)
    t = np.sin((i + 0.5) * (np.pi / 2) / 480)
    return np.sin((t * (np.pi / 2)) * t).astype(F32)


def erb_widths():
    widths, previous, carry = [], 0, 0
    for i in range(32):
        f = F32(i + 1) * F32(1.3498677)
        hz = F32((np.exp(np.float64(f) / 9.265) - 1) * 228.8455)
        edge = int(np.floor(abs(hz / F32(50)) + 0.5)) * (1 if hz >= 0 else -1)
        n = edge - previous - carry
        widths.append(max(n, 2))
        carry = 2 - n if n < 2 else 0
        previous = edge
    widths[31] += 1
    widths[31] -= max(0, sum(widths) - BINS)
    return widths


def frame_count(count):
    return (count + SIZE) // HOP


def spectra(samples, frames):
    """[frames, 481] complex64: each frame's windowed FFT, parts narrowed to
    float and then scaled by 1/960 in float."""
    count = samples.size
    padded = np.zeros(frames * HOP + SIZE, dtype=F32)
    padded[HOP:HOP + count] = samples
    starts = np.arange(frames) * HOP  # frame i starts at (i - 1) * 480
    rows = padded[starts[:, None] + np.arange(SIZE)] * window()
    X = np.fft.fft(rows.astype(np.float64), axis=1)[:, :BINS]
    c = F32(1.0 / 960)
    return (X.real.astype(F32) * c) + 1j * (X.imag.astype(F32) * c)


def features(X, frames):
    """ERB features [frames, 32] and complex features [frames, 192] with the
    running means, frame after frame."""
    widths = erb_widths()
    edges = np.concatenate([[0], np.cumsum(widths)])
    erb_norm = (F32(-60) + np.arange(32, dtype=F32) * (F32(-90 - -60) / F32(31))).astype(F32)
    unit_norm = (F32(0.001) + np.arange(96, dtype=F32) * ((F32(0.0001) - F32(0.001)) / F32(95))).astype(F32)
    alpha, beta = F32(0.99), F32(1) - F32(0.99)
    erb = np.zeros((frames, 32), dtype=F32)
    spectral = np.zeros((frames, 192), dtype=F32)
    power = (X.real * X.real + X.imag * X.imag).astype(F32)
    magnitude = np.hypot(X.real[:, :96], X.imag[:, :96]).astype(F32)
    for i in range(frames):
        e = np.array([power[i, edges[b]:edges[b + 1]].sum(dtype=F32) * (F32(1) / F32(widths[b])) for b in range(32)],
                     dtype=F32) + F32(1e-10)
        level = (F32(10) * np.log10(e)).astype(F32)
        erb_norm = (erb_norm * alpha + level * beta).astype(F32)
        erb[i] = (level - erb_norm) / F32(40)
        unit_norm = (unit_norm * alpha + magnitude[i] * beta).astype(F32)
        root = np.sqrt(unit_norm)
        spectral[i, :96] = X.real[i, :96] / root
        spectral[i, 96:] = X.imag[i, :96] / root
    return erb, spectral


# ---- network ------------------------------------------------------------

def encoder(w, erb, spectral, frames):
    """e0..e3, c0 and emb for every frame: frame t reads feature frames t,
    t + 1, t + 2, of which only frames 2 .. frames - 1 count."""
    erb_rows = np.zeros((frames + 2, 32), dtype=F32)
    spec_rows = np.zeros((frames + 2, 192), dtype=F32)
    erb_rows[2:frames] = erb[2:frames]
    spec_rows[2:frames] = spectral[2:frames]
    t = np.arange(frames)
    erb_planes = np.stack([erb_rows[t + r] for r in range(3)], axis=1)[..., None]  # [T, 3, 32, 1]
    e0 = norm_relu(conv3x3(erb_planes, w["enc.erb_conv0.1.weight"]), batch_norm(w, "enc.erb_conv0.2"))
    e1 = separable(e0, w, "enc.erb_conv1", 2)
    e2 = separable(e1, w, "enc.erb_conv2", 2)
    e3 = separable(e2, w, "enc.erb_conv3", 1)
    spec_planes = np.stack([np.stack([spec_rows[t + r, :96], spec_rows[t + r, 96:]], axis=-1) for r in range(3)],
                           axis=1)  # [T, 3, 96, 2]
    c0 = conv3x3(spec_planes, w["enc.df_conv0.1.weight"])
    c0 = norm_relu(pointwise(c0, w["enc.df_conv0.2.weight"]), batch_norm(w, "enc.df_conv0.3"))
    c1 = separable(c0, w, "enc.df_conv1", 2)
    cemb = grouped_linear(c1.reshape(frames, 3072), w["enc.df_fc_emb.0.weight"])
    emb = (relu(cemb) + e3.reshape(frames, 512)).astype(F32)
    return e0, e1, e2, e3, c0, emb


def transposed(y, kernel):
    """Kernel 3, stride 2, padding 1 along the rows of y [T, W, 64]: 2W rows;
    an even row b takes tap 1 of y(b/2), an odd row tap 0 of y((b+1)/2) and
    tap 2 of y((b-1)/2)."""
    frames, width, channels = y.shape
    d = kernel[:, 0, 0, :]
    z = np.zeros((frames, 2 * width, channels), dtype=F32)
    z[:, 0::2] = y * d[:, 1]
    z[:, 1::2] += y * d[:, 2]
    z[:, 1:2 * width - 1:2] += y[:, 1:] * d[:, 0]
    return z


def erb_decoder(w, emb, e0, e1, e2, e3):
    frames = emb.shape[0]
    a = relu(grouped_linear(emb, w["erb_dec.emb_gru.linear_in.0.weight"]))
    a, _ = gru_layer(a, w, "erb_dec.emb_gru.gru", 0, np.zeros(256, F32))
    a, _ = gru_layer(a, w, "erb_dec.emb_gru.gru", 1, np.zeros(256, F32))
    s = relu(grouped_linear(a, w["erb_dec.emb_gru.linear_out.0.weight"])).reshape(frames, 8, 64)
    skips = (("conv3p", e3), ("conv2p", e2), ("conv1p", e1), ("conv0p", e0))
    ups = ("convt3", "convt2", "convt1")
    for k, (name, skip) in enumerate(skips):
        weight = w[f"erb_dec.{name}.0.weight"][:, 0, 0, 0]
        y = (norm_relu(skip * weight, batch_norm(w, f"erb_dec.{name}.1")) + s).astype(F32)
        if k == 3:
            break
        prefix = f"erb_dec.{ups[k]}"
        if k == 0:
            z = depthwise(y, w[prefix + ".0.weight"], 1)
        else:
            z = transposed(y, w[prefix + ".0.weight"])
        s = norm_relu(pointwise(z, w[prefix + ".1.weight"]), batch_norm(w, prefix + ".2"))
    out = w["erb_dec.conv0_out.0.weight"][0, :, 0, :]  # [64, 3]
    padded = np.zeros((frames, 34, 64), dtype=F32)
    padded[:, 1:33] = y
    v = sum(padded[:, j:j + 32] @ out[:, j] for j in range(3)).astype(F32)
    scale, shift = batch_norm(w, "erb_dec.conv0_out.1")
    return (F32(1) / (np.exp(-(v * scale[0] + shift[0])) + F32(1))).astype(F32)  # [T, 32]


def df_decoder(w, emb, c0):
    frames = emb.shape[0]
    f = relu(grouped_linear(emb, w["df_dec.df_gru.linear_in.0.weight"]))
    f, _ = gru_layer(f, w, "df_dec.df_gru.gru", 0, np.zeros(256, F32))
    f, _ = gru_layer(f, w, "df_dec.df_gru.gru", 1, np.zeros(256, F32))
    x = (f + grouped_linear(emb, w["df_dec.df_skip.weight"])).astype(F32)
    o = grouped_linear(x, w["df_dec.df_out.0.weight"])  # [T, 960]
    kernel = w["df_dec.df_convp.1.weight"][:, :, :, 0]  # [q, i, k]
    history = np.zeros((frames + 4, DF_BINS, 64), dtype=F32)
    history[4:] = c0  # row a + 4 holds frame a; frames before 0 are zero
    p = np.zeros((frames, DF_BINS, 10), dtype=F32)
    for k in range(5):
        source = history[k:k + frames]  # frame t - 4 + k
        for half in range(2):
            part = source[:, :, 32 * half:32 * half + 32]
            p[:, :, 5 * half:5 * half + 5] += part @ kernel[5 * half:5 * half + 5, :, k].T
    u = norm_relu(pointwise(p, w["df_dec.df_convp.2.weight"]), batch_norm(w, "df_dec.df_convp.3"))
    return (u.reshape(frames, 960) + np.tanh(o)).astype(F32)


def isolate(w, samples, gain):
    """The voice of one channel at 48 kHz (float32, same length)."""
    samples = np.asarray(samples, dtype=F32)
    count = samples.size
    frames = frame_count(count)
    X = spectra(samples, frames).astype(np.complex64)
    erb, spectral = features(X, frames)
    e0, e1, e2, e3, c0, emb = encoder(w, erb, spectral, frames)
    a = relu(grouped_linear(emb, w["enc.emb_gru.linear_in.0.weight"]))
    b, _ = gru_layer(a, w, "enc.emb_gru.gru", 0, np.zeros(256, F32))
    c = relu(grouped_linear(b, w["enc.emb_gru.linear_out.0.weight"]))
    gains = erb_decoder(w, c, e0, e1, e2, e3)
    coefficients = df_decoder(w, c, c0).reshape(frames, DF_BINS, 5, 2)
    taps = (coefficients[..., 0] + 1j * coefficients[..., 1]).astype(np.complex64)  # [T, 96, 5]
    band = np.repeat(np.arange(32), erb_widths())
    Y = (X * gains[:, band]).astype(np.complex64)
    around = np.zeros((frames + 4, BINS), dtype=np.complex64)
    around[2:frames + 2] = X
    filtered = np.zeros((frames, DF_BINS), dtype=np.complex64)
    for t in range(5):
        filtered += taps[:, :, t] * around[t:t + frames, :DF_BINS]  # frame f - 2 + t
    Y[:, :DF_BINS] = filtered
    g = F32(gain)
    if g > 0:
        Y = (Y * (F32(1) - g) + X * g).astype(np.complex64)
    signal = (np.fft.irfft(Y.astype(np.complex128), n=SIZE, axis=1) * SIZE).astype(F32) * window()
    out = np.zeros((frames + 1) * HOP, dtype=F32)
    for f in range(frames):
        out[f * HOP:f * HOP + SIZE] += signal[f]
    return out[HOP:HOP + count].astype(F32)
