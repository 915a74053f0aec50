#!/usr/bin/env python3
"""The LADSPA module in the LADSPA SDK's own hosts: applyplugin denoises the
noisy speech as well as brevonix-render's narration mode does, at 48 and
44.1 kHz, also with a second instance in the same process; analyseplugin
lists the ports a host sees."""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from test_files import read_float_wav, write_wav  # noqa: E402
from ladspa_helpers import latency_port, read_pcm16, resample, si_sdr  # noqa: E402

ARGS = None
LABEL = "brevonix_mono"


def applyplugin(source, out, *chain):
    """Runs applyplugin over a chain of (strength, voice protect) instances of
    the module; returns the CPU seconds it used."""
    args = []
    for strength, voice_protect in chain:
        args += [ARGS.module, LABEL, str(strength), str(voice_protect)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(["applyplugin", source, out, *args], capture_output=True, text=True, timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert r.returncode == 0, r.stdout + r.stderr
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


class ApplypluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brevonix-ladspa-")
        audio = os.path.join(ARGS.shared, "audio")
        cls.noisy, cls.rate = read_pcm16(os.path.join(audio, "noisy_snr0.wav"))
        cls.clean, _ = read_pcm16(os.path.join(audio, "clean_freesound_33711.wav"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def source_at(self, rate):
        """The noisy file and its clean reference at rate (16-bit, as applyplugin reads)."""
        noisy = resample(self.noisy, self.rate, rate)
        clean = resample(self.clean, self.rate, rate)
        path = self.path(f"noisy_{rate}.wav")
        write_wav(path, noisy, rate)
        return path, read_pcm16(path)[0], clean

    def render(self, source, out):
        r = subprocess.run([ARGS.render, "--plugin", ARGS.plugin, "--mode", "narration", source, out],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        return read_float_wav(out)[0][:, 0].astype(np.float64)

    def test_scores_as_the_renderer_does(self):
        for rate in (48000, 44100):
            with self.subTest(rate=rate):
                source, noisy, clean = self.source_at(rate)
                latency = latency_port(ARGS.module, rate)
                self.assertEqual(latency, int(latency))
                latency = int(latency)
                seconds = len(noisy) / rate

                cpu = applyplugin(source, self.path(f"module_{rate}.wav"), (75, 85))
                output, out_rate = read_pcm16(self.path(f"module_{rate}.wav"))
                self.assertEqual((out_rate, len(output)), (rate, len(noisy)))
                module = output[latency:]   # lined up with the input by the port's figure
                rendered = self.render(source, self.path(f"render_{rate}.wav"))[: len(module)]

                sdr_module, sdr_render = si_sdr(module, clean), si_sdr(rendered, clean)
                sdr_noisy = si_sdr(noisy[: len(module)], clean)
                print(f"\n{rate} Hz: latency port {latency} samples; SI-SDR noisy {sdr_noisy:.2f} dB, "
                      f"applyplugin {sdr_module:.3f} dB, brevonix-render {sdr_render:.3f} dB; "
                      f"applyplugin CPU {cpu / seconds:.4f} s per second of audio", file=sys.stderr)
                self.assertGreater(sdr_module, sdr_noisy + 10, "the module denoises")
                self.assertLess(abs(sdr_module - sdr_render), 0.05)
                # One sample either way scores clearly worse.
                for shifted in (output[latency - 1:], output[latency + 1:]):
                    self.assertGreater(sdr_module, si_sdr(shifted, clean) + 0.5)

    # A host may run several instances of the module in one process (both
    # here in one applyplugin chain): the second must work as the first, so
    # the chain gives what two separate runs give (the file between them is
    # 16-bit, hence not bit for bit).
    def test_second_instance_in_the_same_process(self):
        source, noisy, clean = self.source_at(48000)
        latency = int(latency_port(ARGS.module, 48000))
        applyplugin(source, self.path("chain.wav"), (75, 85), (75, 85))
        applyplugin(source, self.path("once.wav"), (75, 85))
        applyplugin(self.path("once.wav"), self.path("twice.wav"), (75, 85))
        chain, _ = read_pcm16(self.path("chain.wav"))
        twice, _ = read_pcm16(self.path("twice.wav"))
        once, _ = read_pcm16(self.path("once.wav"))
        agreement = si_sdr(chain[2 * latency:], twice[2 * latency:])
        print(f"\nchain of two against two runs: SI-SDR {agreement:.1f} dB; against clean: chain "
              f"{si_sdr(chain[2 * latency:], clean):.3f} dB, one pass {si_sdr(once[latency:], clean):.3f} dB",
              file=sys.stderr)
        self.assertGreater(agreement, 50)

    def test_analyseplugin_lists_the_ports(self):
        r = subprocess.run(["analyseplugin", ARGS.module], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f'Plugin Label: "{LABEL}"', r.stdout)
        self.assertIn('Plugin Name: "BREVONIX Voice Denoiser (mono)"', r.stdout)
        unique_id = int(re.search(r"Plugin Unique ID: (\d+)", r.stdout).group(1))
        self.assertLess(unique_id, 0x1000000, "hosts may assume IDs below 0x1000000")
        ports = re.findall(r'^(?:Ports:)?\s*"([^"]+)" (.*)$', r.stdout, re.M)
        self.assertEqual(ports, [
            ("Input", "input, audio"),
            ("Output", "output, audio"),
            ("Strength", "input, control, 0 to 100, default 75"),
            # LADSPA can only name defaults at quarters of a range: 85 is not one.
            ("Voice Protect", "input, control, 0 to 100, default 75"),
            ("latency", "output, control, integer"),
        ])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("module", "mic", "render", "plugin", "shared"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
