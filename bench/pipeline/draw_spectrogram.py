#!/usr/bin/env python3
"""Draws the spectrograms of audio files one above the other into a PNG
(log magnitude, 0-24 kHz, 960-point frames every 480 samples). Uses numpy
only: the PNG is written by hand.

usage: draw_spectrogram.py OUT.png IN1.wav [IN2.wav ...]
"""
import struct
import sys
import zlib

import numpy as np


def read_wav(path):
    data = open(path, "rb").read()
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            tag, channels, _, _, _, bits = fmt
            if tag == 3 or (tag == 0xFFFE and bits == 32):
                x = np.frombuffer(body, dtype="<f4").astype(np.float64)
            else:
                x = np.frombuffer(body[:len(body) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
            return x[: len(x) // channels * channels].reshape(-1, channels)[:, 0]
        pos += 8 + size + (size & 1)
    raise ValueError("no audio in " + path)


def spectrogram_db(x, n=960, hop=480):
    window = np.sin(np.pi / 2 * np.sin(np.pi * (np.arange(n) + 0.5) / n) ** 2)
    frames = [x[i:i + n] * window for i in range(0, len(x) - n, hop)]
    s = np.abs(np.fft.rfft(np.array(frames), axis=1)) ** 2
    return 10 * np.log10(s.T + 1e-12)  # bins x frames


def colour(v):
    """0..1 to a dark-blue-to-yellow ramp."""
    stops = np.array([[0, 0, 20], [40, 20, 120], [180, 40, 120], [250, 140, 40], [255, 250, 180]], dtype=np.float64)
    p = np.clip(v, 0, 1) * (len(stops) - 1)
    i = np.minimum(p.astype(int), len(stops) - 2)
    f = (p - i)[..., None]
    return ((1 - f) * stops[i] + f * stops[i + 1]).astype(np.uint8)


def write_png(path, rgb):
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    panels = []
    for path in sys.argv[2:]:
        db = spectrogram_db(read_wav(path))
        top = db.max()
        v = (db - (top - 90)) / 90  # 90 dB range
        panels.append(colour(v[::-1]))  # low frequencies at the bottom
        panels.append(np.full((6, v.shape[1], 3), 255, dtype=np.uint8))
    write_png(sys.argv[1], np.concatenate(panels[:-1], axis=0))


if __name__ == "__main__":
    main()
