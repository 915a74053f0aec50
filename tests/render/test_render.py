#!/usr/bin/env python3
"""brevonix-render as a user runs it: alignment, length, errors."""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from test_files import read_float_wav, write_wav  # noqa: E402

ARGS = None


def write_sparse_float_wav(path, rate, channels, frames, marks):
    """A 32-bit float WAV of `frames` zero frames, stored sparsely so it costs
    neither time nor disk; marks maps frame -> value, set in every channel."""
    data_bytes = frames * channels * 4
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32))
        f.write(b"data" + struct.pack("<I", data_bytes))
        f.truncate(44 + data_bytes)
        for frame, value in marks.items():
            f.seek(44 + frame * channels * 4)
            f.write(struct.pack("<f", value) * channels)


def map_float_wav(path):
    """The samples of a 32-bit float WAV, mapped rather than read."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pos, channels = 12, None
    while pos + 8 <= len(head):
        cid, size = head[pos:pos + 4], struct.unpack("<I", head[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt, channels = struct.unpack("<HH", head[pos + 8:pos + 12])
            if fmt == 0xFFFE:
                fmt = struct.unpack("<H", head[pos + 32:pos + 34])[0]
            assert fmt == 3, f"expected float, got format {fmt}"
        elif cid == b"data":
            frames = size // (4 * channels)
            return np.memmap(path, dtype="<f4", mode="r", offset=pos + 8, shape=(frames, channels))
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


class RenderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brevonix-render-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def render(self, *args):
        return subprocess.run([ARGS.render, "--plugin", ARGS.plugin, *args],
                              capture_output=True, text=True, timeout=300)

    def impulse_file(self, name, rate, length, at, channels=1):
        x = np.zeros((length, channels))
        x[at, :] = 0.9
        write_wav(self.path(name), x.reshape(-1), rate, channels)
        return self.path(name)

    def test_impulse_comes_out_aligned_with_the_same_length(self):
        cases = [(48000, "512", "narration"), (44100, "512", "narration"), (48000, "1", "narration"),
                 (44100, "1", "vocal"), (48000, "4096", "vocal")]
        for rate, block, mode in cases:
            with self.subTest(rate=rate, block=block, mode=mode):
                length, at = rate * 2, rate // 2 + 123
                src = self.impulse_file(f"impulse_{rate}.wav", rate, length, at)
                before = digest(src)
                out = self.path(f"out_{rate}_{block}_{mode}.wav")
                r = self.render("--mode", mode, "--strength", "0", "--block", block, src, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("latency", r.stderr)
                y, out_rate = read_float_wav(out)
                self.assertEqual(out_rate, rate)
                self.assertEqual(len(y), length)
                self.assertEqual(int(np.argmax(np.abs(y[:, 0]))), at)
                self.assertEqual(digest(src), before, "the input file was modified")

    def test_bypass_returns_the_input_exactly_aligned(self):
        rate = 44100
        t = np.arange(rate) / rate
        x = 0.5 * np.sin(2 * np.pi * 440 * t)
        src = self.path("sine.wav")
        write_wav(src, x, rate)
        out = self.path("sine_out.wav")
        r = self.render("--bypass", "--block", "100", src, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        y, _ = read_float_wav(out)
        expected = np.round(x * 32767) / 32768.0
        self.assertLess(np.max(np.abs(y[:, 0] - expected)), 1e-6)

    def test_stereo_and_extra_channels(self):
        rate, length, at = 48000, 48000, 20000
        x = np.zeros((length, 3))
        x[at, 0], x[at + 5, 1], x[at + 9, 2] = 0.9, 0.8, 0.7
        src = self.path("three.wav")
        write_wav(src, x.reshape(-1), rate, 3)
        out = self.path("three_out.wav")
        r = self.render("--strength", "0", src, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        y, _ = read_float_wav(out)
        self.assertEqual(y.shape, (length, 3))
        self.assertEqual(int(np.argmax(np.abs(y[:, 0]))), at)
        self.assertEqual(int(np.argmax(np.abs(y[:, 1]))), at + 5)
        self.assertEqual(int(np.argmax(np.abs(y[:, 2]))), at + 9, "a third channel passes unchanged")

    def test_bad_input_fails_cleanly(self):
        good = self.impulse_file("good.wav", 48000, 4800, 100)
        good_digest = digest(good)
        text = self.path("notes.txt")
        open(text, "w").write("this is not audio\n")
        unreadable = self.path("locked.wav")
        shutil.copy(good, unreadable)
        os.chmod(unreadable, 0)
        readonly_dir = self.path("readonly")
        os.mkdir(readonly_dir)
        os.chmod(readonly_dir, 0o500)
        cases = [
            ("missing input", [self.path("nope.wav"), self.path("o1.wav")], "not found"),
            ("not audio", [text, self.path("o2.wav")], "not an audio file"),
            ("unknown option", ["--loud", good, self.path("o3.wav")], "unknown option"),
            ("strength out of range", ["--strength", "101", good, self.path("o4.wav")], "out of range"),
            ("voice protect out of range", ["--voice-protect", "-1", good, self.path("o5.wav")], "out of range"),
            ("not a number", ["--strength", "lots", good, self.path("o6.wav")], "number"),
            ("bad mode", ["--mode", "opera", good, self.path("o7.wav")], "mode"),
            ("block zero", ["--block", "0", good, self.path("o8.wav")], "out of range"),
            ("missing plug-in", ["--plugin", self.path("none.vst3"), good, self.path("o9.wav")], "plug-in not found"),
            ("output is input", [good, good], "output path is the input path"),
            ("output is input by another name", [good, os.path.join(self.dir, ".", "good.wav")], "output path is the input path"),
            ("unwritable output", [good, "/proc/brevonix-render-test.wav" if os.geteuid() == 0
                                   else os.path.join(readonly_dir, "o.wav")], "cannot write"),
            ("missing output folder", [good, self.path("no/such/o.wav")], "does not exist"),
            ("one file only", [good], "expected an input and an output"),
        ]
        if os.geteuid() != 0:   # root reads anything
            cases.append(("unreadable input", [unreadable, self.path("o10.wav")], "cannot read"))
        for name, args, message in cases:
            with self.subTest(name):
                r = self.render(*args)
                self.assertNotEqual(r.returncode, 0)
                lines = [l for l in r.stderr.splitlines() if l.startswith("brevonix-render:")]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(message, lines[0])
                self.assertEqual(digest(good), good_digest)
        leftovers = sorted(f for f in os.listdir(self.dir) if f.startswith("o") or f.startswith("."))
        self.assertEqual(leftovers, [], "nothing half-written is left behind")
        if os.geteuid() == 0:
            self.assertEqual(os.listdir(readonly_dir), [])


class LongFileTest(unittest.TestCase):
    """Files of any length: memory does not grow with the file."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brevonix-render-long-")
        # The bundle without its libraries passes the audio through, delayed
        # by the latency it reports: the whole pipeline runs, only fast.
        self.plugin = os.path.join(self.dir, "BREVONIX.vst3")
        shutil.copytree(ARGS.plugin, self.plugin)
        binaries = os.path.join(self.plugin, "Contents", "x86_64-linux")
        for name in os.listdir(binaries):
            if name != "BREVONIX.so":
                os.remove(os.path.join(binaries, name))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def render(self, args, address_mb=None, file_bytes=None):
        """Runs the renderer under resource limits (prlimit, so that runs can
        go side by side from threads); a write past the file size limit fails
        instead of raising SIGXFSZ."""
        limits = []
        if address_mb is not None:
            limits.append(f"--as={address_mb << 20}")
        if file_bytes is not None:
            limits.append(f"--fsize={file_bytes}")
        command = ["prlimit", *limits, "--", ARGS.render, "--plugin", self.plugin, *args]
        return subprocess.run(["sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", *command],
                              capture_output=True, text=True, timeout=600)

    def test_thirty_minutes_of_stereo_render_in_bounded_memory(self):
        rate, frames = 48000, 30 * 60 * 48000
        marks = {0: 0.25, 1234567: 0.5, frames // 2 + 17: -0.75, frames - 1: 0.125}
        src = self.path("long.wav")
        write_sparse_float_wav(src, rate, 2, frames, marks)
        out = self.path("long_out.wav")
        # Three copies of this file alone would need 2 GB of address space.
        # (A sanitizer's shadow memory takes terabytes of it: no limit there.)
        r = self.render(["--mode", "narration", src, out],
                        address_mb=None if ARGS.sanitized else ARGS.address_limit_mb)
        self.assertEqual(r.returncode, 0, r.stderr)
        y = map_float_wav(out)
        self.assertEqual(y.shape, (frames, 2))
        for frame, value in marks.items():
            self.assertEqual(list(y[frame]), [value, value], frame)
        head = 2 * rate
        self.assertEqual(np.count_nonzero(y[:head]), 2 * sum(1 for f in marks if f < head), "only the marks are set")

    def test_a_failing_write_mid_file_fails_cleanly(self):
        rate = 48000
        src = self.path("ten_seconds.wav")
        write_sparse_float_wav(src, rate, 2, 10 * rate, {100: 0.5})
        out = self.path("o_full.wav")
        r = self.render([src, out], file_bytes=1 << 20)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = [l for l in r.stderr.splitlines() if l.startswith("brevonix-render:")]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn("cannot write", lines[0])
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith(("o", "."))), [],
                         "nothing half-written is left behind")

    def test_running_out_of_memory_gives_one_line(self):
        if ARGS.sanitized:
            self.skipTest("a sanitized build cannot run under an address space limit")
        src = self.path("second.wav")
        write_sparse_float_wav(src, 48000, 2, 48000, {100: 0.5})

        def starved(limit_mb):
            out = self.path(f"o_starved_{limit_mb}.wav")
            return limit_mb, out, self.render([src, out], address_mb=limit_mb)

        # Some limits starve thread creation, and the framework then waits for
        # seconds: the runs mostly sleep, so they go side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(starved, ARGS.starved_limits_mb))
        for limit_mb, out, r in results:
            with self.subTest(limit_mb=limit_mb):
                self.assertGreaterEqual(r.returncode, 0, f"killed by signal {-r.returncode}: {r.stderr}")
                if r.returncode != 0:
                    lines = [l for l in r.stderr.splitlines() if l.startswith("brevonix-render:")]
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith(".")), [],
                         "no temporary file is left behind")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--render", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--shared", required=True)
    # Address space for the long render: the renderer needs well under this,
    # whatever the file's length; three copies of the file do not fit.
    parser.add_argument("--sanitized", action="store_true", help="the renderer is built with a sanitizer")
    parser.add_argument("--address-limit-mb", type=int, default=1024)
    # Address space limits around what loading the plug-in needs: some let the
    # render through, others fail it in the loader, the plug-in or the renderer.
    parser.add_argument("--starved-limits-mb", type=int, nargs="*", default=list(range(32, 65, 2)))
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
