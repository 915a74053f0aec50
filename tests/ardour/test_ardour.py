#!/usr/bin/env python3
"""The bundle in a real DAW: Debian's Ardour 7, driven headless by its Lua
session tool on the dummy audio backend. Sessions at 48 and 44.1 kHz with one
and two instances (a mono and a stereo track), both modes, one plug-in taken
out before the end; each export (master bus, 32-bit float) is compared with
brevonix-render's output for the same tracks: quality, alignment, and two
exports of one session alike. The sessions run with a period of whole 10 ms
frames (960 samples at 48 kHz, 3528 at 44.1 kHz; Ardour 7.3 itself crashes
with 882, with no plug-in at all): with another period (Ardour's default 1024)
the cycles the session runs between exports move where the plug-in's frames
fall, and two exports of one session differ slightly.

Ardour 7.3's Lua session tool now and then dies of glibc heap checks inside
Ardour (freeing its export channels, parsing an export preset, even loading a
session with no plug-in in it). A run that ends that way before its last step
is noted and run again (eight tries); a run that completes has its exit status
reported, not asserted. It also now and then writes over one of its own export
buffers while exporting, as if reading back a freed buffer that another
allocation has taken (with the plug-in's network worker on or off): one export
then has one or two samples of one channel replaced at the same place of every
1024-sample chunk. Every export is therefore made twice; a pair that differs in
exactly that way is noted and the run made again, and any other difference
fails the test. Under the sanitizer build every sanitizer report is read: one
that involves our modules fails the test."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from test_files import read_float_wav, write_wav  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None
EXPORT_PRESET_ID = "0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8"
# A display no X server serves: JUCE, inside Ardour and in the renderer, then
# runs without one. Without DISPLAY it would try ":0.0", where another test's
# Xvfb may be running for a while; when that server stops, Xlib ends every
# process still connected to it.
NO_DISPLAY = ":59999"
# One session run takes well under a minute, two with the sanitizer build.
RUN_TIMEOUT = 240
# Our code in a sanitizer report's stack.
OUR_MODULES = re.compile(r"BREVONIX\.so|libdf\.so|brevonix::|juce::")


def read_pcm(path):
    with wave.open(path) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
        return x.reshape(-1, w.getnchannels()), w.getframerate()


def resample(x, rate_from, rate_to):
    """Band-limited by the FFT (the whole signal at once); enough for test input."""
    if rate_from == rate_to:
        return x
    n = int(round(len(x) * rate_to / rate_from))
    spectrum = np.fft.rfft(x)
    bins = n // 2 + 1
    spectrum = spectrum[:bins] if bins <= len(spectrum) else np.pad(spectrum, (0, bins - len(spectrum)))
    return np.fft.irfft(spectrum, n) * (n / len(x))


def si_sdr(estimate, reference):
    n = min(len(estimate), len(reference))
    e, s = estimate[:n], reference[:n]
    target = np.dot(e, s) / max(np.dot(s, s), 1e-20) * s
    return 10 * np.log10(max(np.dot(target, target), 1e-20) / max(np.dot(e - target, e - target), 1e-20))


def fit(output, parts):
    """How well the output is a mix of the parts (least squares): the ratio of
    the fitted mix to what is left over, in dB, and the gains."""
    n = min(len(output), *(len(p) for p in parts))
    basis = np.stack([p[:n] for p in parts], axis=1)
    gains, *_ = np.linalg.lstsq(basis, output[:n], rcond=None)
    mix = basis @ gains
    residual = output[:n] - mix
    return 10 * np.log10(max(np.dot(mix, mix), 1e-30) / max(np.dot(residual, residual), 1e-30)), gains


def lag(output, reference, largest=4000):
    """The shift of the output against the reference (samples late)."""
    n = min(len(output), len(reference))
    size = 1 << int(np.ceil(np.log2(2 * n)))
    correlation = np.fft.irfft(np.fft.rfft(output[:n], size) * np.conj(np.fft.rfft(reference[:n], size)), size)
    shifts = np.concatenate([np.arange(0, largest + 1), np.arange(-largest, 0)])
    values = np.concatenate([correlation[:largest + 1], correlation[-largest:]])
    return int(shifts[np.argmax(np.abs(values))])


def overwritten_by_ardour(first, second, chunk=1024):
    """Where two exports of one session differ only in one channel, at the
    same one or two places of every chunk (Ardour writing over its own export
    buffer, see the module's notes): a description, else None."""
    if first.shape != second.shape:
        return None
    rows, columns = np.nonzero(first != second)
    if len(rows) == 0 or len(set(columns.tolist())) != 1:
        return None
    places = sorted(set((rows % chunk).tolist()))
    if len(places) > 2 or len(rows) < len(first) // chunk // 2:
        return None
    return "channel %d, sample %s of %d of every %d-sample chunk" % (
        columns[0], "/".join(map(str, places)), len(rows), chunk)


def sanitizer_reports(text):
    """Each sanitizer report (AddressSanitizer or UndefinedBehaviorSanitizer) in the text."""
    reports, current = [], None
    for line in text.splitlines():
        if "ERROR: AddressSanitizer" in line or "runtime error:" in line or "ERROR: LeakSanitizer" in line:
            current = [line]
            reports.append(current)
        elif current is not None:
            current.append(line)
    return ["\n".join(r) for r in reports]


class Session:
    """One Ardour session under a private home: made, filled, run and read back."""

    def __init__(self, work, name, rate, tracks):
        self.work, self.name, self.rate, self.tracks = work, name, rate, tracks
        self.dir = os.path.join(work, name)
        self.out = os.path.join(work, name + "-export")
        self.crashes = []
        # A home of its own: Ardour keeps its engine settings and plug-in cache there.
        self.home = os.path.join(work, name + "-home")
        os.makedirs(os.path.join(self.home, ".vst3"))
        os.symlink(ARGS.plugin, os.path.join(self.home, ".vst3", "BREVONIX.vst3"))
        presets = os.path.join(self.home, ".config", "ardour7", "export")
        os.makedirs(presets)
        shutil.copy(os.path.join(HERE, "float32-session-rate.preset"), presets)

    def env(self):
        env = dict(os.environ, HOME=self.home, EXPORT_PRESET=EXPORT_PRESET_ID)
        env["DISPLAY"] = NO_DISPLAY
        preload = [ARGS.shim]
        if ARGS.sanitizer_runtime:
            # Ardour is not instrumented: the runtime of the module it loads comes first.
            preload.insert(0, ARGS.sanitizer_runtime)
            env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:halt_on_error=1"
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        env["LD_PRELOAD"] = ":".join(preload)
        return env

    def lua(self, script, *args, timeout=600):
        return subprocess.run([ARGS.lua, os.path.join(HERE, script), *args], capture_output=True, text=True,
                              errors="replace", timeout=timeout, env=self.env())

    def create(self, inputs):
        made = self.lua("create_session.lua", self.dir, self.name, str(self.rate),
                        *("%s:%d" % (t, len(inputs[t])) for t in self.tracks))
        assert made.returncode == 0, made.stdout + made.stderr
        subprocess.run([sys.executable, os.path.join(HERE, "inject_audio.py"), self.dir, self.name,
                        *("%s=%s" % (t, ",".join(inputs[t])) for t in self.tracks)], check=True, capture_output=True)

    def run(self, *steps, attempts=8):
        """Runs the steps; a run that Ardour itself ends early (a crash inside
        Ardour, see the module's notes) is noted and run again."""
        self.crashes = []
        self.stdout, self.stderr, self.status, self.results = "", "", -1, []
        for _ in range(attempts):
            shutil.rmtree(self.out, ignore_errors=True)
            os.makedirs(self.out)
            try:
                result = self.lua("run_session.lua", self.dir, self.name, self.out, *steps, timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired as hung:
                # Ardour's heap damage can also leave it waiting forever on a
                # malloc lock: killed and run again, like a crash.
                self.crashes.append("hung, killed after %d s" % hung.timeout)
                continue
            self.stdout, self.stderr, self.status = result.stdout, result.stderr, result.returncode
            self.results = [line.split()[1:] for line in self.stdout.splitlines() if line.startswith("result ")]
            if os.environ.get("BREVONIX_ARDOUR_VERBOSE"):
                print("---- %s: status %d\n%s\n%s" % (self.name, self.status, self.stdout, self.stderr[-4000:]))
            if ["done"] in self.results or self.status >= 0 or self.outcome()[2]:
                overwritten = self.overwritten_export(steps)
                if overwritten is None:
                    break
                self.crashes.append("Ardour wrote over export %s" % overwritten)
                continue
            last = " ".join(self.results[-1]) if self.results else "loading the session"
            self.crashes.append("signal %d after '%s': %s" % (-self.status, last, self.last_words()))
        return self

    def overwritten_export(self, steps):
        """The first pair of exports (NAME1, NAME2) Ardour wrote over, described."""
        names = [step[len("export="):] for step in steps if step.startswith("export=")]
        for name in names:
            if name.endswith("1") and name[:-1] + "2" in names:
                try:
                    first, second = self.export(name), self.export(name[:-1] + "2")
                except AssertionError:
                    return None
                where = overwritten_by_ardour(first, second)
                if where is not None:
                    return "%s: %s" % (name[:-1], where)
        return None

    def last_words(self):
        lines = [l for l in self.stderr.splitlines() if l.strip() and "Ignored format" not in l]
        return lines[-1] if lines else ""

    def tail(self):
        return "\n%s ran %s (earlier runs: %s):\n%s\n%s" % (self.name, self.status, " | ".join(self.crashes) or "none",
                                                          self.stdout[-2000:], self.stderr[-2000:])

    def export(self, name):
        path = os.path.join(self.out, name + ".wav")
        assert os.path.exists(path), "no export %s\n%s\n%s" % (name, self.stdout[-3000:], self.stderr[-3000:])
        samples, rate = read_float_wav(path)
        assert rate == self.rate, (rate, self.rate)
        return samples.astype(np.float64)

    def outcome(self):
        """Exit status and sanitizer reports, and whether any report is ours."""
        reports = sanitizer_reports(self.stderr)
        ours = [r for r in reports if OUR_MODULES.search(r)]
        return self.status, reports, ours


class ArdourHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="brevonix-ardour-")
        cls.figures = []

        audio = os.path.join(ARGS.shared, "audio")
        noisy, rate = read_pcm(os.path.join(audio, "noisy_snr0.wav"))
        clean, _ = read_pcm(os.path.join(audio, "clean_freesound_33711.wav"))
        other, _ = read_pcm(os.path.join(audio, "dns-noisy", sorted(os.listdir(os.path.join(audio, "dns-noisy")))[0]))
        cls.signals = {"voice": noisy[:, 0], "clean": clean[:, 0], "left": noisy[::-1, 0], "right": other[:, 0]}
        cls.source_rate = rate

    @classmethod
    def tearDownClass(cls):
        for line in cls.figures:
            print("[ figures  ] " + line)
        if not os.environ.get("BREVONIX_ARDOUR_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def inputs(self, rate):
        """The test's tracks at the given rate, as files for Ardour (one per
        channel) and for the renderer (one per track)."""
        folder = os.path.join(self.work, "in%d" % rate)
        os.makedirs(folder, exist_ok=True)
        files, signals = {}, {}
        for name in ("voice", "left", "right", "clean"):
            x = np.clip(resample(self.signals[name], self.source_rate, rate), -1, 32767 / 32768)
            signals[name] = np.round(x * 32767) / 32767
            if name != "clean":
                files[name] = os.path.join(folder, name + ".wav")
                write_wav(files[name], signals[name], rate)
        files["duet"] = os.path.join(folder, "duet.wav")
        # The stereo track's region is as long as its shorter channel.
        n = min(len(signals["left"]), len(signals["right"]))
        signals["left"], signals["right"] = signals["left"][:n], signals["right"][:n]
        write_wav(files["duet"], np.stack([signals["left"][:n], signals["right"][:n]], axis=1).reshape(-1), rate, 2)
        return files, signals

    def render(self, source, mode):
        out = source[:-4] + "-%s.wav" % mode
        if not os.path.exists(out):
            result = subprocess.run([ARGS.render, "--plugin", ARGS.plugin, "--mode", mode, source, out],
                                    capture_output=True, text=True, timeout=600, env=dict(os.environ, DISPLAY=NO_DISPLAY))
            self.assertEqual(result.returncode, 0, result.stderr)
        return read_float_wav(out)[0].astype(np.float64)

    def check_ending(self, session):
        status, reports, ours = session.outcome()
        self.assertEqual(ours, [], "sanitizer reports in our code:\n" + "\n\n".join(ours))
        self.assertIn(["done"], session.results, "the session did not run to its end:\n" + session.stdout[-3000:]
                      + session.stderr[-3000:])
        note = "exit status %d" % status
        if status < 0:
            note += " (signal %d: %s)" % (-status, session.last_words())
        if session.crashes:
            note += "; earlier runs ended by Ardour: " + " | ".join(session.crashes)
        if reports:
            note += "; sanitizer reports in Ardour alone: " + " | ".join(r.splitlines()[0] for r in reports)
        elif ARGS.sanitizer_runtime:
            note += "; no sanitizer report"
        self.figures.append("%s: %s" % (session.name, note))
        if status != 0:
            # Ardour 7.3's known abort while freeing its export channels.
            tail = "\n".join(session.stderr.splitlines()[-5:])
            print("%s ended with %s after its exports:\n%s" % (session.name, note, tail))

    def check_export(self, session, export, channel_parts, label, clean=None):
        """Each output channel must be the renderer's tracks mixed, at lag 0.
        The renderer starts its 10 ms frames on the file's first sample; in
        Ardour they fall where the session's processing has put them, so the
        two differ slightly (frames at another phase), by some -30 dB."""
        for side, parts in enumerate(channel_parts):
            y = export[:, side]
            match, gains = fit(y, parts)
            # Each track's lag, with the others' fitted share taken out.
            n = min(len(y), *(len(p) for p in parts))
            shifts = [lag(y[:n] - sum(g * q[:n] for j, (g, q) in enumerate(zip(gains, parts)) if j != i), p[:n])
                      for i, p in enumerate(parts)]
            shift = max(shifts, key=abs)
            figure = "%s %s %s: export against brevonix-render %.1f dB, lag %s" % (
                session.name, label, "LR"[side], match, "/".join(str(x) for x in shifts))
            if clean is not None and side == 0:
                quality, reference = si_sdr(y, clean), si_sdr(parts[0], clean)
                figure += ", SI-SDR against the clean speech %.2f dB (brevonix-render %.2f dB)" % (quality, reference)
                self.assertGreater(quality, reference - 1.0, figure + session.tail())
            self.figures.append(figure)
            self.assertGreater(match, 25.0, figure + session.tail())
            self.assertEqual(shift, 0, figure + session.tail())

    def layouts(self, session):
        return {r[1]: "track %s plugin %s" % (r[3], r[5]) for r in session.results if r[0] == "layout"}

    def test_one_instance_at_48k_in_both_modes(self):
        files, signals = self.inputs(48000)
        session = Session(self.work, "single48", 48000, ["Voice"])
        session.create({"Voice": [files["voice"]]})
        session.run("period=960", "add", "export=narration1", "export=narration2", "mode=vocal", "export=vocal1",
                    "export=vocal2")

        for mode in ("narration", "vocal"):
            first, second = session.export(mode + "1"), session.export(mode + "2")
            self.assertTrue(np.array_equal(first, second), "two exports of one session differ (%s)%s" % (mode, session.tail()))
            voice = self.render(files["voice"], mode)[:, 0]
            self.check_export(session, first, [[voice], [voice]], mode, clean=signals["clean"])
        self.figures.append("single48 layouts: %s" % self.layouts(session))
        self.check_ending(session)

    def test_two_instances_at_44k_in_both_modes_and_one_removed(self):
        files, signals = self.inputs(44100)
        session = Session(self.work, "pair44", 44100, ["Voice", "Duet"])
        session.create({"Voice": [files["voice"]], "Duet": [files["left"], files["right"]]})
        session.run("period=3528", "add", "export=narration1", "export=narration2", "mode=vocal", "export=vocal1",
                    "export=vocal2", "remove=Duet", "export=removed1", "export=removed2")

        layouts = self.layouts(session)
        self.figures.append("pair44 layouts: %s" % layouts)
        self.assertEqual(layouts.get("Voice"), "track 1/2 plugin 1/2", "a mono track: one input, both outputs" + session.tail())
        self.assertEqual(layouts.get("Duet"), "track 2/2 plugin 2/2")

        for mode in ("narration", "vocal"):
            first = session.export(mode + "1")
            self.assertTrue(np.array_equal(first, session.export(mode + "2")), "two exports of one session differ (%s)%s" % (mode, session.tail()))
            voice = self.render(files["voice"], mode)[:, 0]
            duet = self.render(files["duet"], mode)
            self.check_export(session, first, [[voice, duet[:, 0]], [voice, duet[:, 1]]], mode)

        # The stereo track's plug-in gone, its audio passes dry and in time.
        voice = self.render(files["voice"], "vocal")[:, 0]
        self.assertTrue(np.array_equal(session.export("removed1"), session.export("removed2")),
                        "two exports of one session differ (Duet's removed)" + session.tail())
        self.check_export(session, session.export("removed1"),
                          [[voice, signals["left"]], [voice, signals["right"]]], "vocal, Duet's removed")
        self.check_ending(session)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--lua", required=True, help="Ardour's Lua session tool (ardour7-lua)")
    parser.add_argument("--shim", required=True, help="the plug-in scan shim to preload")
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--shared", required=True)
    parser.add_argument("--sanitizer-runtime", help="preload this runtime (the bundle is a sanitizer build)")
    ARGS, rest = parser.parse_known_args()
    for name in ("lua", "shim", "plugin", "render", "shared"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
