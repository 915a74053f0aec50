#!/usr/bin/env python3
"""brevonix-render as a user runs it: alignment, length, errors, several files at once."""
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
import wave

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


def read_pcm16_wav(path):
    """The samples (frames x channels, -1..1) and rate of a 16-bit PCM WAV."""
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return pcm.reshape(-1, w.getnchannels()) / 32768.0, w.getframerate()


def write_aiff(path, samples, rate):
    """16-bit mono AIFF, the other format the renderer reads."""
    pcm = np.round(np.clip(samples, -1, 1) * 32767).astype(">i2").tobytes()
    power = int(rate).bit_length() - 1   # the rate as an 80-bit float: 1.mantissa x 2^power
    rate80 = struct.pack(">HQ", 16383 + power, int(rate) << (63 - power))
    comm = struct.pack(">hIh", 1, len(samples), 16) + rate80
    ssnd = struct.pack(">II", 0, 0) + pcm
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    with open(path, "wb") as f:
        f.write(b"FORM" + struct.pack(">I", len(body)) + body)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


class BatchRenderTest(unittest.TestCase):
    """Several files, folders and lists at once, on several workers: each
    output is what rendering that file alone gives."""

    @classmethod
    def setUpClass(cls):
        noisy, cls.rate = read_pcm16_wav(os.path.join(ARGS.shared, "audio", "noisy_snr0.wav"))
        cls.noisy = noisy[:, 0]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brevonix-render-batch-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def render(self, *args):
        """stderr as written: the progress line's carriage returns are kept."""
        r = subprocess.run([ARGS.render, "--plugin", ARGS.plugin, *args], capture_output=True, timeout=300)
        r.stderr = r.stderr.decode()
        return r

    def excerpt(self, seconds, start=0.0):
        first = int(start * self.rate)
        return self.noisy[first:first + int(seconds * self.rate)]

    def speech_file(self, name, seconds, channels=1, start=0.0):
        """Noisy speech; a stereo file's right channel is a later excerpt at half level."""
        left = self.excerpt(seconds, start)
        x = left if channels == 1 else np.stack([left, 0.5 * self.excerpt(seconds, start + 3.0)], axis=1).reshape(-1)
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        write_wav(self.path(name), x, self.rate, channels)
        return self.path(name)

    def mixed_folder(self, name="in"):
        """A mono and a stereo WAV, an AIFF, and files that are not to be rendered."""
        files = [self.speech_file(f"{name}/mono.wav", 2.0), self.speech_file(f"{name}/stereo.wav", 2.5, 2, 1.0)]
        write_aiff(self.path(name, "take.aif"), self.excerpt(1.5, 4.0), self.rate)
        files.append(self.path(name, "take.aif"))
        write_text(self.path(name, "notes.txt"), "not audio\n")
        shutil.copy(files[0], self.path(name, ".hidden.wav"))
        return files

    def assert_report(self, r, files, failed=0):
        """One line per file and a total; the progress line never garbles them."""
        lines = [line.split("\r")[-1] for line in r.stderr.split("\n") if line.split("\r")[-1].strip()]
        self.assertEqual(len(lines), files + 1, r.stderr)
        self.assertEqual(sum(l.startswith("brevonix-render: ") for l in lines), failed, r.stderr)
        self.assertEqual(sum(": rendered " in l for l in lines), files - failed, r.stderr)
        self.assertTrue(lines[-1].startswith("total: "), r.stderr)

    def assert_same_audio(self, a, b, what):
        ya, yb = read_float_wav(a)[0], read_float_wav(b)[0]
        self.assertEqual(ya.shape, yb.shape, what)
        self.assertLessEqual(float(np.max(np.abs(ya - yb))), 1e-5, what)

    def test_folders_lists_and_files_render_into_the_output_folder(self):
        mono, stereo, aiff = self.mixed_folder()
        alone = {}
        for src in (mono, stereo, aiff):
            alone[src] = self.path(os.path.basename(src) + ".alone.wav")
            r = self.render(src, alone[src])
            self.assertEqual(r.returncode, 0, r.stderr)
        listed = self.path("inputs.txt")
        with open(listed, "w") as f:
            f.write(f"# takes\n{stereo}\n\n{os.path.relpath(aiff)}\r\n")
        cases = [
            ("folder", [self.path("in")], [mono, stereo, aiff]),
            ("list", ["--list", listed], [stereo, aiff]),
            ("files and list", [mono, "--list", listed], [mono, stereo, aiff]),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                out = self.path("out_" + name.replace(" ", "_"))
                r = self.render("--out-dir", out, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_report(r, len(expected))
                names = {os.path.splitext(os.path.basename(src))[0] + ".wav": src for src in expected}
                self.assertEqual(sorted(os.listdir(out)), sorted(names))
                for output, src in names.items():
                    self.assert_same_audio(os.path.join(out, output), alone[src], output)

    def test_refused_command_lines_render_nothing(self):
        mono, stereo, _ = self.mixed_folder()
        other = self.speech_file("other/mono.wav", 1.0)
        empty = self.path("empty")
        os.mkdir(empty)
        listed = self.path("inputs.txt")
        write_text(listed, mono + "\n")
        out = self.path("out")
        cases = [
            ("several inputs, no output folder", [mono, stereo, self.path("x.wav")], 2, "output folder"),
            ("list, no output folder", ["--list", listed, self.path("x.wav")], 2, "output folder"),
            ("output folder is the input folder", ["--out-dir", self.path("in"), self.path("in")], 2, "overwrite the input"),
            ("input inside the output folder", ["--out-dir", self.path("other"), mono, other], 2, "overwrite the input"),
            ("two files of one name", ["--out-dir", out, mono, other], 2, "two inputs would be written"),
            ("one file twice", ["--out-dir", out, mono, "--list", listed], 2, "two inputs would be written"),
            ("WAV and AIFF of one name", ["--out-dir", out, self.path("in", "take.aif"), self.speech_file("take.wav", 0.5)],
             2, "two inputs would be written"),
            ("folder without audio", ["--out-dir", out, empty], 2, "no audio files"),
            ("missing list", ["--out-dir", out, "--list", self.path("none.txt")], 2, "list file"),
            ("no workers", ["--jobs", "0", "--out-dir", out, mono], 2, "out of range"),
            ("workers not a number", ["--jobs", "many", mono, self.path("x.wav")], 2, "--jobs"),
        ]
        before = {p: digest(p) for p in (mono, stereo, other)}
        for name, args, status, message in cases:
            with self.subTest(name):
                r = self.render(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                lines = [l for l in r.stderr.splitlines() if l.startswith("brevonix-render:")]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(self.path("x.wav")))
                self.assertFalse(os.path.exists(out) and os.listdir(out), "nothing was rendered")
                self.assertEqual({p: digest(p) for p in before}, before, "the inputs are untouched")

    def test_a_bad_file_fails_alone(self):
        good = [self.speech_file("in/a.wav", 1.5), self.speech_file("in/c.wav", 1.0, 2)]
        write_text(self.path("in", "b.wav"), "this is not audio\n")
        missing = self.path("gone.wav")
        out = self.path("out")
        r = self.render("--out-dir", out, self.path("in"), missing)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assert_report(r, 4, failed=2)
        failures = [l for l in r.stderr.splitlines() if l.startswith("brevonix-render:")]
        self.assertEqual(len([l for l in failures if self.path("in", "b.wav") in l and "not an audio file" in l]), 1, r.stderr)
        self.assertEqual(len([l for l in failures if missing in l and "not found" in l]), 1, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["a.wav", "c.wav"], "the good files, and nothing half-written")

    def test_channels_rendered_apart_match_the_file_rendered_whole(self):
        # One stereo file and two workers: each channel goes through its own mono instance.
        for rate, mode in [(48000, "narration"), (48000, "vocal"), (44100, "narration")]:
            with self.subTest(rate=rate, mode=mode):
                x = np.stack([self.excerpt(3.0), 0.5 * self.excerpt(3.0, 4.0)], axis=1)
                if rate != self.rate:
                    x = x[:int(len(x) * rate / self.rate)]   # speech at another rate is still speech
                src = self.path(f"stereo_{rate}.wav")
                write_wav(src, x.reshape(-1), rate, 2)
                runs = {}
                for jobs in ("1", "2"):
                    runs[jobs] = self.path(f"out_{rate}_{mode}_{jobs}.wav")
                    r = self.render("--mode", mode, "--jobs", jobs, src, runs[jobs])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual("channels in parallel" in r.stderr, jobs == "2", r.stderr)
                y = read_float_wav(runs["2"])[0]
                self.assertEqual(y.shape, x.shape)
                self.assertGreater(float(np.max(np.abs(y))), 0.01, "not silence")
                self.assert_same_audio(runs["2"], runs["1"], "split and whole")

    def test_the_number_of_workers_does_not_change_the_output(self):
        self.mixed_folder()
        self.speech_file("in/stereo_long.wav", 3.0, 2, 2.0)
        outputs = {}
        for jobs in ([], ["--jobs", "1"], ["--jobs", "3"], ["--jobs", "8"]):
            out = self.path("out" + "".join(jobs))
            r = self.render("--out-dir", out, *jobs, self.path("in"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_report(r, 4)
            outputs[" ".join(jobs) or "default"] = out
        reference = outputs.pop("--jobs 1")
        for jobs, out in outputs.items():
            for name in sorted(os.listdir(reference)):
                self.assert_same_audio(os.path.join(out, name), os.path.join(reference, name), f"{jobs}: {name}")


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
