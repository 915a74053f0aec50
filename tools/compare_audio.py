#!/usr/bin/env python3
"""Before/after figures for a denoised file: SI-SDR against a clean reference
(scale-invariant, so the gain of the mix does not matter) and the level of
the quietest passages, where only noise is left."""
import argparse
import sys
import wave

import numpy as np


def read_wav(path):
    with wave.open(path, "rb") as w:
        n, ch, width, rate = w.getnframes(), w.getnchannels(), w.getsampwidth(), w.getframerate()
        raw = w.readframes(n)
    if width == 2:
        x = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0
    elif width == 4:
        x = np.frombuffer(raw, dtype="<i4").astype(np.float64) / 2147483648.0
    else:
        raise ValueError(f"{path}: unsupported sample width {width}")
    return x.reshape(-1, ch)[:, 0], rate


def read_any(path):
    try:
        return read_wav(path)
    except wave.Error:
        # 32-bit float WAV (format 3) is not read by the wave module.
        data = open(path, "rb").read()
        pos, rate, channels, fmt = 12, 48000, 1, 1
        while pos + 8 <= len(data):
            cid, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
            body = data[pos + 8:pos + 8 + size]
            if cid == b"fmt ":
                fmt = int.from_bytes(body[0:2], "little")
                channels = int.from_bytes(body[2:4], "little")
                rate = int.from_bytes(body[4:8], "little")
                if fmt == 0xFFFE:
                    fmt = int.from_bytes(body[24:26], "little")
            elif cid == b"data":
                if fmt != 3:
                    raise ValueError(f"{path}: unsupported WAV format {fmt}")
                return np.frombuffer(body, dtype="<f4").astype(np.float64).reshape(-1, channels)[:, 0], rate
            pos += 8 + size + (size & 1)
        raise ValueError(f"{path}: no audio data")


def si_sdr(estimate, reference):
    n = min(len(estimate), len(reference))
    s, e = reference[:n], estimate[:n]
    target = (np.dot(e, s) / max(np.dot(s, s), 1e-20)) * s
    noise = e - target
    return 10 * np.log10(max(np.dot(target, target), 1e-20) / max(np.dot(noise, noise), 1e-20))


def quiet_level(x, rate):
    frame = rate // 100
    n = len(x) // frame
    if n == 0:
        return float("-inf")
    rms = np.sqrt(np.mean(x[: n * frame].reshape(n, frame) ** 2, axis=1) + 1e-20)
    return 20 * np.log10(np.percentile(rms, 10))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--clean", help="clean reference (for SI-SDR)")
    parser.add_argument("--min-si-sdr", type=float, help="fail when the processed SI-SDR is lower")
    parser.add_argument("before")
    parser.add_argument("after")
    args = parser.parse_args()

    before, rate = read_any(args.before)
    after, _ = read_any(args.after)
    print(f"noise floor (quietest 10% of 10 ms frames): before {quiet_level(before, rate):6.1f} dBFS, "
          f"after {quiet_level(after, rate):6.1f} dBFS")
    if args.clean:
        clean, _ = read_any(args.clean)
        b, a = si_sdr(before, clean), si_sdr(after, clean)
        print(f"SI-SDR against the clean speech: before {b:5.2f} dB, after {a:5.2f} dB")
        if args.min_si_sdr is not None and a < args.min_si_sdr:
            print(f"SI-SDR {a:.2f} dB is below {args.min_si_sdr:.2f} dB", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
