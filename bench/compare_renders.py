#!/usr/bin/python3
"""Renders files through two builds of brevonix-render (a baseline and the
current one) in both modes and compares the outputs sample by sample: the
largest difference, and the SI-SDR against the clean reference where there is
one (noisy_snr0.wav)."""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from compare_audio import read_any, si_sdr  # noqa: E402


def render(renderer, mode, source, target):
    subprocess.run([renderer, "--mode", mode, source, target], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_any(target)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--baseline", required=True, help="brevonix-render of the baseline build")
    parser.add_argument("--current", required=True, help="brevonix-render of this build")
    parser.add_argument("--clean", help="clean reference of noisy_snr0.wav")
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args()

    clean = read_any(args.clean)[0] if args.clean else None
    worst = 0.0
    print("| file | mode | largest difference | SI-SDR baseline / current (dB) |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for source in args.inputs:
            name = os.path.basename(source)
            for mode in ("narration", "vocal"):
                before = render(args.baseline, mode, source, os.path.join(folder, "before.wav"))
                after = render(args.current, mode, source, os.path.join(folder, "after.wav"))
                if before.shape != after.shape:
                    print(f"| {name} | {mode} | lengths differ: {before.shape} vs {after.shape} | |")
                    worst = float("inf")
                    continue
                difference = float(np.max(np.abs(before - after))) if before.size else 0.0
                worst = max(worst, difference)
                quality = ""
                if clean is not None and name == "noisy_snr0.wav":
                    n = min(len(clean), len(after))
                    quality = f"{si_sdr(before[:n], clean[:n]):.3f} / {si_sdr(after[:n], clean[:n]):.3f}"
                print(f"| {name} | {mode} | {difference:.3g} | {quality} |")
                sys.stdout.flush()
    print(f"\nlargest difference over all files: {worst:.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
