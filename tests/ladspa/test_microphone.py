#!/usr/bin/env python3
"""brevonix-mic as a user runs it: what it writes, what it refuses, what
--remove leaves; then a private PipeWire with WirePlumber loading the file it
writes, recording from "BREVONIX Microphone" while a test source is the
default capture device."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from test_files import read_float_wav, write_wav  # noqa: E402
from ladspa_helpers import lag_of, latency_port, read_pcm16, si_sdr  # noqa: E402

ARGS = None
DROP_IN = os.path.join(".config", "pipewire", "pipewire.conf.d", "brevonix-microphone.conf")


def snapshot(root):
    """Every folder and file under root, with the files' contents."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            found[os.path.relpath(os.path.join(folder, d), root)] = None
        for f in files:
            path = os.path.join(folder, f)
            if os.path.islink(path):
                found[os.path.relpath(path, root)] = "link to " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = f.read()
    return found


def read_text(path):
    with open(path) as f:
        return f.read()


class Home:
    """A user's home with the module installed as install.sh puts it (linked
    to the build tree's), a private runtime folder, and no way to reach a
    real session's PipeWire or systemd."""

    def __init__(self, with_module=True):
        self.root = tempfile.mkdtemp(prefix="brevonix-mic-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        if with_module:
            ladspa = os.path.join(self.home, ".ladspa")
            os.makedirs(ladspa)
            os.symlink(ARGS.module, os.path.join(ladspa, "brevonix_ladspa.so"))
            os.symlink(os.path.join(os.path.dirname(ARGS.module), "brevonix_ladspa"),
                       os.path.join(ladspa, "brevonix_ladspa"))
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "DBUS_", "PIPEWIRE_", "PULSE_"))}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, PATH="/usr/bin:/bin")

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def mic(self, *args, env=None):
        return subprocess.run(["/bin/sh", ARGS.mic, *args], capture_output=True, text=True, timeout=60,
                              env=env or self.env)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class MicCommandTest(unittest.TestCase):
    def test_refused_calls_write_nothing(self):
        home = Home()
        try:
            # PATH without PipeWire: the tools the command needs, and nothing else.
            bare_bin = os.path.join(home.root, "bin")
            os.makedirs(bare_bin)
            for tool in ("awk", "sed", "grep", "mkdir", "mktemp", "chmod", "mv", "rm", "rmdir", "sort",
                         "dirname", "head", "cat", "timeout"):
                os.symlink(shutil.which(tool, path="/usr/bin:/bin"), os.path.join(bare_bin, tool))
            no_pipewire = dict(home.env, PATH=bare_bin)
            without_module = Home(with_module=False)
            cases = [
                (["--strength", "101"], home.env, "--strength must be a number from 0 to 100"),
                (["--strength", "-5"], home.env, "--strength must be a number from 0 to 100"),
                (["--voice-protect", "lots"], home.env, "--voice-protect must be a number from 0 to 100"),
                (["--voice-protect=1e2"], home.env, "--voice-protect must be a number from 0 to 100"),
                (["--strength"], home.env, "--strength needs a value"),
                (["--loud"], home.env, "unknown option"),
                (["--remove", "--strength", "50"], home.env, "go with setting up"),
                ([], no_pipewire, "PipeWire is not installed"),
                ([], without_module.env, "LADSPA module is not installed"),
            ]
            for args, env, message in cases:
                with self.subTest(args=args, message=message):
                    before = snapshot(home.root), snapshot(without_module.root)
                    r = home.mic(*args, env=env)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, "one line: " + r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual((snapshot(home.root), snapshot(without_module.root)), before,
                                     "a refused call writes nothing")
            without_module.remove()
        finally:
            home.remove()

    def test_remove_leaves_the_config_folder_as_it_was(self):
        # Homes without a config folder, with one, and with the user's own PipeWire drop-ins.
        starts = {
            "no config": {},
            "config of other programs": {".config/someapp/settings.ini": "x=1\n"},
            "own pipewire drop-ins": {".config/pipewire/pipewire.conf.d/10-mine.conf": "context.properties = {}\n",
                                      ".config/pipewire/pipewire.conf": "# the user's own\n"},
        }
        for name, files in starts.items():
            with self.subTest(start=name):
                home = Home()
                try:
                    for rel, text in files.items():
                        os.makedirs(os.path.dirname(home.path(rel)), exist_ok=True)
                        with open(home.path(rel), "w") as f:
                            f.write(text)
                    before = snapshot(home.home)

                    r = home.mic()
                    self.assertEqual(r.returncode, 0, r.stderr)
                    text = read_text(home.path(DROP_IN))
                    self.assertIn('"Strength" = 75', text)
                    self.assertIn('"Voice Protect" = 85', text)
                    self.assertIn(f'plugin = "{home.path(".ladspa", "brevonix_ladspa.so")}"', text)
                    # Changing one setting keeps the other; nothing else is touched.
                    self.assertEqual(home.mic("--strength", "60").returncode, 0)
                    r = home.mic("--voice-protect=90.50")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    text = read_text(home.path(DROP_IN))
                    self.assertIn('"Strength" = 60', text)
                    self.assertIn('"Voice Protect" = 90.5', text)
                    after_install = snapshot(home.home)
                    changed = {k for k in set(before) | set(after_install) if before.get(k, 0) != after_install.get(k, 0)}
                    self.assertTrue(changed <= {".config", ".config/pipewire", ".config/pipewire/pipewire.conf.d",
                                                DROP_IN}, changed)

                    r = home.mic("--status")
                    self.assertNotEqual(r.returncode, 0, "set up but not running")
                    self.assertIn("Strength 60, Voice Protect 90.5", r.stdout)
                    self.assertIn("not running", r.stdout)

                    r = home.mic("--remove")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(snapshot(home.home), before)
                    r = home.mic("--remove")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("not set up", r.stdout)
                    self.assertEqual(snapshot(home.home), before)
                finally:
                    home.remove()


# The test source: a null sink, whose monitor is made the default capture
# device, fed by pw-play. Long cycles keep the real-time graph free of
# dropouts on a busy test machine.
TEST_SOURCE_CONF = """
context.properties = {
  default.clock.quantum = 2048
  default.clock.min-quantum = 2048
}
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "brevonix_test_sink"
      node.description = "Test microphone"
      media.class = Audio/Sink
      audio.position = [ MONO ]
      audio.rate = 48000
      # Clocked by the dummy driver, as with no sound hardware at all.
      node.group = pipewire.dummy
    }
  }
]
"""

# Run under dbus-run-session; $1 is the test's process: the daemons end with
# it even when it is killed before it can stop them.
SESSION = """
pipewire & daemons=$!
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do sleep 0.1; done
wireplumber & daemons="$daemons $!"
while kill -0 "$1" 2>/dev/null; do sleep 1; done
kill $daemons
"""


class PipeWireMicrophoneTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.processes = []
        self.session = None
        self.log = None

    def tearDown(self):
        # Whatever happened: every process stopped, then the folders removed.
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.session is not None:
            self.stop_session()
        if self.log is not None:
            self.log.close()
        self.home.remove()

    def stop_session(self):
        group = self.session.pid
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            try:
                os.killpg(group, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                self.session.poll()
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
        self.session.wait()

    def run_tool(self, *args, timeout=30):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=self.home.env)

    def wait_for(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            if self.session.poll() is not None:
                self.fail(f"the PipeWire session ended while waiting for {what}:\n{self.logs()}")
            time.sleep(0.2)
        self.fail(f"no {what} after {timeout} s:\n{self.logs()}")

    def logs(self):
        path = os.path.join(self.home.root, "session.log")
        return read_text(path)[-3000:] if os.path.exists(path) else ""

    def links(self):
        return self.run_tool("pw-link", "-l").stdout

    def test_records_the_denoised_source(self):
        r = self.home.mic()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(os.path.dirname(self.home.path(DROP_IN)), "test-source.conf"), "w") as f:
            f.write(TEST_SOURCE_CONF)

        self.log = open(os.path.join(self.home.root, "session.log"), "w")
        self.session = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", SESSION, "sh", str(os.getpid())],
                                        env=self.home.env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_for(lambda: self.home.mic("--status").returncode == 0, '"BREVONIX Microphone" node')
        self.assertIn("running", self.home.mic("--status").stdout)

        # The test source becomes the default capture device once WirePlumber keeps the defaults.
        self.wait_for(lambda: 'Found "default" metadata' in self.run_tool("pw-metadata").stdout,
                      "default-device metadata from WirePlumber")
        r = self.run_tool("pw-metadata", "0", "default.configured.audio.source",
                          '{ "name": "brevonix_test_sink" }', "Spa:String:JSON")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for(lambda: "brevonix_test_sink:monitor_MONO\n  |-> brevonix_microphone.capture" in self.links(),
                      "link from the default capture device into the filter")

        recording = os.path.join(self.home.root, "recorded.wav")
        recorder = subprocess.Popen(["pw-record", "--target", "brevonix_microphone", "--rate", "48000",
                                     "--channels", "1", "--format", "f32", recording],
                                    env=self.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.processes.append(recorder)
        self.wait_for(lambda: "|-> pw-record" in self.links(), "link into pw-record")

        source = os.path.join(ARGS.shared, "audio", "noisy_snr0.wav")
        r = self.run_tool("pw-play", "--target", "brevonix_test_sink", source, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(0.5)   # the denoiser's delay and a cycle or two
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)

        # The denoiser's output depends a little on how much silence comes
        # before the speech (up to about half a decibel of SI-SDR over the
        # first 100 ms), and the microphone starts a few cycles before the
        # file reaches it: the renderer gets the same start. The recording
        # begins with the denoiser's first output, so the file reached it
        # (lag - latency) samples in.
        clean, _ = read_pcm16(os.path.join(ARGS.shared, "audio", "clean_freesound_33711.wav"))
        noisy, rate = read_pcm16(source)
        recorded = read_float_wav(recording)[0][:, 0].astype(np.float64)
        as_is = self.render(source, "rendered.wav")
        lag = lag_of(recorded, as_is)
        lead = lag - int(latency_port(ARGS.module, rate))
        self.assertGreaterEqual(lead, 0)
        same_start = os.path.join(self.home.root, "same_start.wav")
        write_wav(same_start, np.concatenate([np.zeros(lead), noisy]), rate)
        reference = self.render(same_start, "rendered_same_start.wav")[lead:]

        aligned = recorded[lag:lag + len(reference)]
        self.assertEqual(len(aligned), len(reference), "the recording holds the whole file")
        sdr_recorded, sdr_rendered = si_sdr(aligned, clean), si_sdr(reference, clean)
        agreement = si_sdr(aligned, reference)
        print(f"\nPipeWire: SI-SDR recorded from BREVONIX Microphone {sdr_recorded:.3f} dB; brevonix-render "
              f"{sdr_rendered:.3f} dB after the same {lead} samples of silence ({si_sdr(as_is, clean):.3f} dB "
              f"without); the recording against that render: {agreement:.1f} dB", file=sys.stderr)
        self.assertLess(abs(sdr_recorded - sdr_rendered), 0.3)
        # A lost or repeated cycle anywhere would show here at once.
        self.assertGreater(agreement, 50)

    def render(self, source, name):
        out = os.path.join(self.home.root, name)
        r = subprocess.run([ARGS.render, "--plugin", ARGS.plugin, "--mode", "narration", source, out],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        return read_float_wav(out)[0][:, 0].astype(np.float64)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("module", "mic", "render", "plugin", "shared"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
