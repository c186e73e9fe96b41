"""A reference forward pass of the Voxolve network on one 48 kHz channel,
written from the network's description with numpy (float32) and torch's
GRU, over the whole channel at once (no segments): frames and features with
their running means, the encoder, the embedding GRU, the ERB and DF
decoders, band gains, the deep filter, the background mix and overlap-add.

    voice = isolate(tensors, samples, gain)   tensors from voxolve_files.read_voxolve_file
"""

import numpy as np
import torch

F32 = np.float32
HOP, SIZE, BINS, BANDS, DF = 480, 960, 481, 32, 96
ERB_WIDTHS = [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]
BAND_OF_BIN = np.repeat(np.arange(BANDS), ERB_WIDTHS)


def window():
    i = np.arange(SIZE, dtype=np.float64)
    return np.sin(np.pi / 2 * np.sin(np.pi * (i + 0.5) / SIZE) ** 2).astype(F32)


def spectra(x, frames, w):
    """frames x 481 complex64: frame i covers samples (i - 1) * 480 .. + 959."""
    padded = np.zeros(HOP + (frames + 1) * HOP + SIZE, dtype=F32)
    padded[HOP:HOP + x.size] = x
    rows = np.stack([padded[i * HOP:i * HOP + SIZE] for i in range(frames)]) * w[None, :]
    X = np.fft.fft(rows.astype(np.float64), axis=1)[:, :BINS]
    scale = F32(1.0 / 960.0)
    return X.real.astype(F32) * scale + 1j * (X.imag.astype(F32) * scale)


def features(X):
    frames = X.shape[0]
    erb_norm = (F32(-60) + np.arange(BANDS, dtype=F32) * F32(F32(-30) / F32(31))).astype(F32)
    unit_norm = (F32(0.001) + np.arange(DF, dtype=F32) * F32((F32(0.0001) - F32(0.001)) / F32(95))).astype(F32)
    keep, take = F32(0.99), F32(1) - F32(0.99)
    erb = np.zeros((frames, BANDS), F32)
    cplx = np.zeros((frames, 2 * DF), F32)
    power = (X.real * X.real + X.imag * X.imag).astype(F32)
    widths = np.array(ERB_WIDTHS, F32)
    for i in range(frames):
        energy = np.zeros(BANDS, F32)
        np.add.at(energy, BAND_OF_BIN, power[i] * (F32(1) / widths[BAND_OF_BIN]))
        level = F32(10) * np.log10(energy + F32(1e-10))
        erb_norm = erb_norm * keep + level * take
        erb[i] = (level - erb_norm) / F32(40)
        magnitude = np.hypot(X[i, :DF].real, X[i, :DF].imag).astype(F32)
        unit_norm = unit_norm * keep + magnitude * take
        root = np.sqrt(unit_norm)
        cplx[i, :DF] = X[i, :DF].real / root
        cplx[i, DF:] = X[i, :DF].imag / root
    return erb, cplx


def norm_relu(t, prefix, y, axis_channels=-1):
    scale = t[prefix + ".weight"] / np.sqrt(t[prefix + ".running_var"] + F32(1e-5))
    shift = t[prefix + ".bias"] - t[prefix + ".running_mean"] * scale
    return np.maximum(y * scale + shift, F32(0))


def pointwise(t, name, x):
    w = t[name]
    return x @ w.reshape(w.shape[0], w.shape[1]).T


def depthwise(kernel, x, stride, rows_out):
    """x: frames x rows x 64; kernel [64, 1, 1, 3]; taps at rows j*stride - 1 + q."""
    k = kernel.reshape(64, 3)
    rows_in = x.shape[1]
    out = np.zeros((x.shape[0], rows_out, 64), F32)
    for j in range(rows_out):
        for q in range(3):
            r = j * stride - 1 + q
            if 0 <= r < rows_in:
                out[:, j] += k[:, q] * x[:, r]
    return out


def separable(t, prefix, x, stride, rows_out):
    d = depthwise(t[prefix + ".0.weight"], x, stride, rows_out)
    return norm_relu(t, prefix + ".2", pointwise(t, prefix + ".1.weight", d))


def grouped(t, name, x):
    w = t[name]
    g, i, o = w.shape
    return np.einsum("fgi,gio->fgo", x.reshape(x.shape[0], g, i), w).reshape(x.shape[0], g * o)


def gru(t, prefix, layer, x):
    net = torch.nn.GRU(256, 256, batch_first=True)
    with torch.no_grad():
        for part in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            getattr(net, f"{part}_l0").copy_(torch.from_numpy(t[f"{prefix}.{part}_l{layer}"]))
        out, _ = net(torch.from_numpy(np.ascontiguousarray(x, F32)).unsqueeze(0))
    return out.squeeze(0).numpy()


def encoder(t, erb, cplx):
    frames = erb.shape[0]
    usable = np.zeros((frames + 2, 1), F32)
    usable[2:frames] = 1
    erb_in = np.zeros((frames + 2, BANDS + 2), F32)
    erb_in[:frames, 1:-1] = erb
    erb_in *= usable
    w = t["enc.erb_conv0.1.weight"].reshape(64, 3, 3)
    acc = np.zeros((frames, BANDS, 64), F32)
    for r in range(3):
        for q in range(3):
            acc += erb_in[r:r + frames, q:q + BANDS, None] * w[:, r, q]
    e0 = norm_relu(t, "enc.erb_conv0.2", acc)
    e1 = separable(t, "enc.erb_conv1", e0, 2, 16)
    e2 = separable(t, "enc.erb_conv2", e1, 2, 8)
    e3 = separable(t, "enc.erb_conv3", e2, 1, 8)

    re = np.zeros((frames + 2, DF + 2), F32)
    im = np.zeros((frames + 2, DF + 2), F32)
    re[:frames, 1:-1], im[:frames, 1:-1] = cplx[:, :DF], cplx[:, DF:]
    re *= usable
    im *= usable
    w = t["enc.df_conv0.1.weight"].reshape(64, 3, 3)
    acc = np.zeros((frames, DF, 64), F32)
    for r in range(3):
        for q in range(3):
            acc[:, :, :32] += re[r:r + frames, q:q + DF, None] * w[:32, r, q]
            acc[:, :, 32:] += im[r:r + frames, q:q + DF, None] * w[32:, r, q]
    c0 = norm_relu(t, "enc.df_conv0.3", pointwise(t, "enc.df_conv0.2.weight", acc))
    c1 = separable(t, "enc.df_conv1", c0, 2, 48)
    cemb = grouped(t, "enc.df_fc_emb.0.weight", c1.reshape(frames, 3072))
    emb = np.maximum(cemb, F32(0)) + e3.reshape(frames, 512)
    return e0, e1, e2, e3, c0, emb


def transposed(kernel, y):
    """stride 2, kernel 3, padding 1: W bins -> 2W bins."""
    k = kernel.reshape(64, 3)
    frames, width, _ = y.shape
    z = np.zeros((frames, 2 * width, 64), F32)
    for b in range(2 * width):
        for j in range(3):
            twice = b + 1 - j
            if twice % 2 == 0 and 0 <= twice // 2 < width:
                z[:, b] += k[:, j] * y[:, twice // 2]
    return z


def erb_decoder(t, C, e0, e1, e2, e3):
    frames = C.shape[0]
    a = np.maximum(grouped(t, "erb_dec.emb_gru.linear_in.0.weight", C), F32(0))
    a = gru(t, "erb_dec.emb_gru.gru", 1, gru(t, "erb_dec.emb_gru.gru", 0, a))
    s = np.maximum(grouped(t, "erb_dec.emb_gru.linear_out.0.weight", a), F32(0)).reshape(frames, 8, 64)
    for stage, (skip, name) in enumerate(((e3, "conv3p"), (e2, "conv2p"), (e1, "conv1p"), (e0, "conv0p"))):
        weight = t[f"erb_dec.{name}.0.weight"].reshape(64)
        y = norm_relu(t, f"erb_dec.{name}.1", skip * weight) + s
        if stage < 3:
            up = ("convt3", "convt2", "convt1")[stage]
            k = t[f"erb_dec.{up}.0.weight"]
            z = depthwise(k, y, 1, 8) if stage == 0 else transposed(k, y)
            s = norm_relu(t, f"erb_dec.{up}.2", pointwise(t, f"erb_dec.{up}.1.weight", z))
    o = t["erb_dec.conv0_out.0.weight"].reshape(64, 3)
    padded = np.zeros((frames, BANDS + 2, 64), F32)
    padded[:, 1:-1] = y
    v = sum((padded[:, j:j + BANDS] * o[:, j]).sum(axis=2) for j in range(3))
    scale = t["erb_dec.conv0_out.1.weight"] / np.sqrt(t["erb_dec.conv0_out.1.running_var"] + F32(1e-5))
    shift = t["erb_dec.conv0_out.1.bias"] - t["erb_dec.conv0_out.1.running_mean"] * scale
    return (F32(1) / (np.exp(-(v * scale + shift)) + F32(1))).astype(F32)


def df_decoder(t, C, c0):
    frames = C.shape[0]
    f = np.maximum(grouped(t, "df_dec.df_gru.linear_in.0.weight", C), F32(0))
    f = gru(t, "df_dec.df_gru.gru", 1, gru(t, "df_dec.df_gru.gru", 0, f))
    x = f + grouped(t, "df_dec.df_skip.weight", C)
    o = grouped(t, "df_dec.df_out.0.weight", x)
    w = t["df_dec.df_convp.1.weight"].reshape(10, 32, 5)
    history = np.concatenate([np.zeros((4, DF, 64), F32), c0])
    p = np.zeros((frames, DF, 10), F32)
    for k in range(5):
        source = history[k:k + frames]  # frame t - 4 + k
        p[:, :, :5] += np.einsum("fbi,qi->fbq", source[:, :, :32], w[:5, :, k])
        p[:, :, 5:] += np.einsum("fbi,qi->fbq", source[:, :, 32:], w[5:, :, k])
    u = norm_relu(t, "df_dec.df_convp.3", pointwise(t, "df_dec.df_convp.2.weight", p))
    return u.reshape(frames, 960) + np.tanh(o)


def isolate(t, x, gain):
    x = np.asarray(x, F32)
    frames = (x.size + 960) // 480
    w = window()
    X = spectra(x, frames, w)
    erb, cplx = features(X)
    e0, e1, e2, e3, c0, emb = encoder(t, erb, cplx)
    a = np.maximum(grouped(t, "enc.emb_gru.linear_in.0.weight", emb), F32(0))
    b = gru(t, "enc.emb_gru.gru", 0, a)
    C = np.maximum(grouped(t, "enc.emb_gru.linear_out.0.weight", b), F32(0))
    gains = erb_decoder(t, C, e0, e1, e2, e3)
    coef = df_decoder(t, C, c0).reshape(frames, DF, 5, 2)
    taps = coef[..., 0] + 1j * coef[..., 1]

    Y = X * gains[:, BAND_OF_BIN]
    padded = np.concatenate([np.zeros((2, BINS), X.dtype), X, np.zeros((2, BINS), X.dtype)])
    Y[:, :DF] = sum(taps[:, :, k] * padded[k:k + frames, :DF] for k in range(5))
    if gain > 0:
        Y = Y * F32(1 - F32(gain)) + X * F32(gain)
    time = np.fft.irfft(Y.astype(np.complex128), SIZE, axis=1) * SIZE
    out = np.zeros((frames + 1) * HOP, F32)
    for f in range(frames):
        out[f * HOP:f * HOP + SIZE] += time[f].astype(F32) * w
    return out[HOP:HOP + x.size]
