"""Helpers the Python test drivers share: WAV files as the renderer reads and
writes them, and running Windows programs under Wine."""
import os
import struct
import wave

import numpy as np


def write_wav(path, samples, rate, channels=1):
    """16-bit PCM; samples interleaved when there are several channels."""
    data = np.clip(np.asarray(samples, dtype=np.float64), -1, 1)
    pcm = np.round(data * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def read_float_wav(path):
    """The samples (frames x channels) and rate of a 32-bit float WAV."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a WAV file"
    pos, fmt, channels, rate, bits = 12, None, None, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if fmt == 0xFFFE:
                fmt = struct.unpack("<H", body[24:26])[0]
        elif cid == b"data":
            assert fmt == 3 and bits == 32, f"expected 32-bit float, got format {fmt} / {bits} bits"
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels), rate
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def windows_path(path):
    """The path a Windows program under Wine sees for a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(prefix, **extra):
    """Environment for a console program under Wine in the given prefix."""
    # A UTF-8 locale, so that Wine reads file names and arguments beyond ASCII.
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)   # console programs: no window, no display needed
    env.update(extra)
    return env
