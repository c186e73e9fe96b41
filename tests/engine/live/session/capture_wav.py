"""Reads a live capture: a 64-bit float WAV, as an array of frames by
channels."""
import numpy as np


def read_capture(path):
    data = open(path, "rb").read()
    at = data.find(b"data")
    size = int.from_bytes(data[at + 4:at + 8], "little")
    fmt = data.find(b"fmt ")
    channels = int.from_bytes(data[fmt + 10:fmt + 12], "little")
    return np.frombuffer(data[at + 8:at + 8 + size], "<f8").reshape(-1, channels)
