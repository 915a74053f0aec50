#!/usr/bin/env python3
"""brevonix-mic as a user runs it: what it writes, what it refuses, what
--remove leaves, what it asks of systemd; then a private PipeWire, WirePlumber
and D-Bus with the filter in a process of its own, started as brevonix-mic
says, recording from "BREVONIX Microphone" while a test source is the default
capture device."""
import argparse
import os
import re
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
CONF = os.path.join(".config", "pipewire", "brevonix-microphone.conf")
UNIT = os.path.join(".config", "systemd", "user", "brevonix-microphone.service")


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
                         "dirname", "head", "cat", "timeout", "tr"):
                os.symlink(shutil.which(tool, path="/usr/bin:/bin"), os.path.join(bare_bin, tool))
            no_pipewire = dict(home.env, PATH=bare_bin)
            without_module = Home(with_module=False)
            cases = [
                (["--strength", "101"], home.env, "--strength must be a number from 0 to 100"),
                (["--strength", "-5"], home.env, "--strength must be a number from 0 to 100"),
                (["--voice-protect", "lots"], home.env, "--voice-protect must be a number from 0 to 100"),
                (["--voice-protect=1e2"], home.env, "--voice-protect must be a number from 0 to 100"),
                (["--strength"], home.env, "--strength needs a value"),
                (["--source"], home.env, "--source needs a value"),
                (["--source", 'mic"quoted'], home.env, "--source needs a name from --list-sources"),
                # No PipeWire runs here, so no name can be checked.
                (["--source", "some_mic"], home.env, "cannot list the sources"),
                (["--loud"], home.env, "unknown option"),
                (["--remove", "--strength", "50"], home.env, "go with setting up"),
                (["--status", "--source", "x"], home.env, "go with setting up"),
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
                    text = read_text(home.path(CONF))
                    self.assertIn('"Strength" = 75', text)
                    self.assertIn('"Voice Protect" = 85', text)
                    self.assertIn(f'plugin = "{home.path(".ladspa", "brevonix_ladspa.so")}"', text)
                    # Changing one setting keeps the other; nothing else is touched.
                    self.assertEqual(home.mic("--strength", "60").returncode, 0)
                    r = home.mic("--voice-protect=90.50")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    text = read_text(home.path(CONF))
                    self.assertIn('"Strength" = 60', text)
                    self.assertIn('"Voice Protect" = 90.5', text)
                    after_install = snapshot(home.home)
                    changed = {k for k in set(before) | set(after_install) if before.get(k, 0) != after_install.get(k, 0)}
                    self.assertTrue(changed <= {".config", ".config/pipewire", CONF}, changed)

                    r = home.mic("--status")
                    self.assertNotEqual(r.returncode, 0, "set up but not running")
                    self.assertIn("Strength 60, Voice Protect 90.5, source: the default", r.stdout)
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


    # Where systemd runs PipeWire, the mic gets a unit of its own: setting up
    # starts it, changes start nothing, --remove stops it; PipeWire itself,
    # WirePlumber and pipewire-pulse are never restarted.
    def test_with_systemd_only_its_own_unit_starts_and_stops(self):
        home = Home()
        try:
            fake = os.path.join(home.root, "bin")
            os.makedirs(fake)
            with open(os.path.join(fake, "systemctl"), "w") as f:
                f.write('#!/bin/sh\n'
                        'echo "$*" >> "$HOME/../systemctl.log"\n'
                        'wants="$HOME/.config/systemd/user/pipewire.service.wants"\n'
                        'case "$*" in\n'
                        '  *enable*) mkdir -p "$wants" && ln -sf ../brevonix-microphone.service "$wants/" ;;\n'
                        '  *disable*) rm -f "$wants/brevonix-microphone.service" ;;\n'
                        'esac\n')
            os.chmod(os.path.join(fake, "systemctl"), 0o755)
            env = dict(home.env, PATH=fake + ":" + home.env["PATH"])
            log = os.path.join(home.root, "systemctl.log")
            before = snapshot(home.home)
            steps = [
                ([], ["--user --quiet is-active pipewire.service", "--user daemon-reload",
                      "--user enable --now brevonix-microphone.service"]),
                (["--strength", "30"], ["--user --quiet is-active pipewire.service",
                                        "--user enable --now brevonix-microphone.service"]),
                (["--remove"], ["--user disable --now brevonix-microphone.service", "--user daemon-reload"]),
            ]
            for args, calls in steps:
                with self.subTest(args=args):
                    if os.path.exists(log):
                        os.remove(log)
                    r = home.mic(*args, env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(read_text(log).splitlines(), calls)
                    if args != ["--remove"]:
                        unit = read_text(home.path(UNIT))
                        self.assertIn(f'ExecStart=/usr/bin/pipewire -c "{home.path(CONF)}"\n', unit)
                        self.assertIn("WantedBy=pipewire.service", unit)
            os.remove(log)
            self.assertEqual(snapshot(home.home), before)
        finally:
            home.remove()


# The test source: a null sink, whose monitor is made the default capture
# device, fed by pw-play, and a second one. Long cycles keep the graph free
# of dropouts on a busy test machine, where each cycle now wakes the filter's
# own process as well as the daemon (170 ms each: 2048 was not enough there).
TEST_SOURCE_CONF = """
context.properties = {
  default.clock.quantum = 8192
  default.clock.min-quantum = 8192
  default.clock.max-quantum = 8192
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
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "brevonix_second_sink"
      node.description = "Second microphone"
      media.class = Audio/Sink
      audio.position = [ MONO ]
      audio.rate = 48000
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
echo "daemon $daemons"
wireplumber & daemons="$daemons $!"
while kill -0 "$1" 2>/dev/null; do sleep 1; done
kill $daemons
"""


def rms_db(x):
    return 10 * np.log10(np.mean(np.square(x)) + 1e-20)


class PipeWireMicrophoneTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.processes = []
        self.session = None
        self.open_logs = []
        self.filter = None

    def tearDown(self):
        # Whatever happened: every process stopped, then the folders removed.
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.session is not None:
            self.stop_session()
        for f in self.open_logs:
            f.close()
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

    def start(self, args, log):
        f = open(os.path.join(self.home.root, log), "a")
        self.open_logs.append(f)
        p = subprocess.Popen(args, env=self.home.env, stdout=f, stderr=subprocess.STDOUT)
        self.processes.append(p)
        return p

    def run_tool(self, *args, timeout=30):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=self.home.env)

    def mic(self, *args):
        r = self.home.mic(*args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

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
        paths = [os.path.join(self.home.root, name) for name in ("session.log", "filter.log")]
        return "".join(read_text(p)[-3000:] for p in paths if os.path.exists(p))

    def links(self):
        return self.run_tool("pw-link", "-l").stdout

    def node(self, name):
        """(id, pid of its process) of the node called name, or None."""
        clients = {}
        for block in self.run_tool("pw-cli", "ls", "Client").stdout.split("\tid ")[1:]:
            pid = re.search(r'pipewire.sec.pid = "(\d+)"', block)
            clients[block.split(",")[0]] = int(pid.group(1)) if pid else None
        for block in self.run_tool("pw-cli", "ls", "Node").stdout.split("\tid ")[1:]:
            if f'node.name = "{name}"' in block:
                client = re.search(r'client.id = "(\d+)"', block).group(1)
                return int(block.split(",")[0]), clients.get(client)
        return None

    def start_filter(self, printed):
        """The filter's own process, started with the command brevonix-mic printed."""
        command = [line.strip() for line in printed.splitlines() if line.startswith("  /")]
        self.assertEqual(len(command), 1, printed)
        self.assertRegex(command[0], r"^/\S*pipewire -c '/.*brevonix-microphone.conf'$")
        self.filter = self.start(["sh", "-c", "exec " + command[0]], "filter.log")
        self.wait_for(lambda: self.home.mic("--status").returncode == 0, '"BREVONIX Microphone" node')

    def record(self, name):
        path = os.path.join(self.home.root, name)
        recorder = self.start(["pw-record", "--target", "brevonix_microphone", "--rate", "48000", "--channels", "1",
                               "--format", "f32", path], "record.log")
        self.wait_for(lambda: "|-> pw-record" in self.links(), "link into pw-record")
        return recorder, path

    def stop(self, recorder):
        time.sleep(0.5)   # the denoiser's delay and a cycle or two
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)

    def play(self, wait=True):
        source = os.path.join(ARGS.shared, "audio", "noisy_snr0.wav")
        if not wait:
            return self.start(["pw-play", "--target", "brevonix_test_sink", source], "play.log")
        r = self.run_tool("pw-play", "--target", "brevonix_test_sink", source, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_microphone_session(self):
        drop_ins = self.home.path(".config", "pipewire", "pipewire.conf.d")
        os.makedirs(drop_ins)
        with open(os.path.join(drop_ins, "test-source.conf"), "w") as f:
            f.write(TEST_SOURCE_CONF)
        self.config_before = snapshot(self.home.path(".config"))
        log = open(os.path.join(self.home.root, "session.log"), "w")
        self.open_logs.append(log)
        self.session = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", SESSION, "sh", str(os.getpid())],
                                        env=self.home.env, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        steps = [
            ("set up: the filter starts in its own process, never in the daemon", self.step_set_up),
            ("the recording is denoised as brevonix-render denoises", self.step_denoised_recording),
            ("a setting changed during a recording: same node and process, no gap, a new level",
             self.step_live_change),
            ("killing the filter's process leaves the daemon and another stream playing", self.step_kill_filter),
            ("--source picks the second sink's monitor; an unknown name is refused", self.step_source),
            ("--remove stops it and leaves the config folders as they were", self.step_remove),
        ]
        # The recordings run in real time: on a machine busy enough to miss
        # a cycle (the filter's process is woken by the daemon every cycle)
        # they are made again, up to three times; a fault fails every time.
        timed = {self.step_denoised_recording, self.step_live_change}
        for name, step in steps:
            print(f"\n-- {name}", file=sys.stderr)
            for attempt in range(3 if step in timed else 1):
                try:
                    step()
                    break
                except AssertionError as e:
                    if attempt == 2 or step not in timed:
                        raise
                    print(f"attempt {attempt + 1} failed, made again: {e}", file=sys.stderr)
        self.assertNotIn("no denoiser", read_text(os.path.join(self.home.root, "filter.log")))

    def step_set_up(self):
        out = self.mic()
        self.wait_for(lambda: "daemon " in read_text(os.path.join(self.home.root, "session.log")), "PipeWire")
        self.daemon = int(re.search(r"daemon (\d+)", read_text(os.path.join(self.home.root, "session.log"))).group(1))
        self.start_filter(out)
        self.assertEqual(self.node("brevonix_microphone")[1], self.filter.pid, "the node lives in the filter's process")
        self.assertNotIn("brevonix", read_text(f"/proc/{self.daemon}/maps"), "the daemon never loads the module")

        # The test source becomes the default capture device once WirePlumber keeps the defaults.
        self.wait_for(lambda: 'Found "default" metadata' in self.run_tool("pw-metadata").stdout,
                      "default-device metadata from WirePlumber")
        r = self.run_tool("pw-metadata", "0", "default.configured.audio.source",
                          '{ "name": "brevonix_test_sink" }', "Spa:String:JSON")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for(lambda: "brevonix_test_sink:monitor_MONO\n  |-> brevonix_microphone.capture" in self.links(),
                      "link from the default capture device into the filter")

    def step_denoised_recording(self):
        recorder, recording = self.record("recorded.wav")
        self.play()
        self.stop(recorder)

        # The denoiser's output depends a little on how much silence comes
        # before the speech (up to about half a decibel of SI-SDR over the
        # first 100 ms), and the microphone starts a few cycles before the
        # file reaches it: the renderer gets the same start. The recording
        # begins with the denoiser's first output, so the file reached it
        # (lag - latency) samples in.
        source = os.path.join(ARGS.shared, "audio", "noisy_snr0.wav")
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
        print(f"PipeWire: SI-SDR recorded from BREVONIX Microphone {sdr_recorded:.3f} dB; brevonix-render "
              f"{sdr_rendered:.3f} dB after the same {lead} samples of silence ({si_sdr(as_is, clean):.3f} dB "
              f"without); the recording against that render: {agreement:.1f} dB", file=sys.stderr)
        self.assertLess(abs(sdr_recorded - sdr_rendered), 0.3)
        # A lost or repeated cycle anywhere would show here at once.
        self.assertGreater(agreement, 50)

    def step_live_change(self):
        before = self.node("brevonix_microphone")
        self.assertIn("Changed on the running mic.", self.mic("--strength", "0"))
        recorder, recording = self.record("changed.wav")
        player = self.play(wait=False)
        time.sleep(5)   # about half of the file
        self.assertIn("Changed on the running mic.", self.mic("--strength", "100"))
        self.assertEqual(player.wait(timeout=60), 0)
        self.stop(recorder)
        self.assertEqual(self.node("brevonix_microphone"), before, "the same node in the same process")
        self.assertIn('"Strength" = 100', read_text(self.home.path(CONF)), "kept for the next start")

        # Where a stretch of the file lies in the recording: the same offset
        # before and after the change means no sample was lost or repeated.
        noisy, rate = read_pcm16(os.path.join(ARGS.shared, "audio", "noisy_snr0.wav"))
        recorded = read_float_wav(recording)[0][:, 0].astype(np.float64)
        stretches = [(int(1.0 * rate), int(3.5 * rate)), (int(7.5 * rate), int(10.0 * rate))]
        offsets = [lag_of(recorded, noisy[a:b]) - a for a, b in stretches]
        self.assertEqual(offsets[0], offsets[1], "a gap or a repeat across the change")
        # What the denoiser took away, against the file: next to nothing at
        # Strength 0 (0.1 dB at most: about -45 dB here), much of the noise at
        # 100 (about -9 dB).
        removed = [rms_db(recorded[a + offsets[0]:b + offsets[0]] - noisy[a:b]) - rms_db(noisy[a:b])
                   for a, b in stretches]
        print(f"live change: the file starts {offsets} samples into the recording; taken away "
              f"{removed[0]:.1f} dB at Strength 0, {removed[1]:.1f} dB at Strength 100", file=sys.stderr)
        self.assertLess(removed[0], -30, "Strength 0 leaves the noise")
        self.assertGreater(removed[1], -20, "Strength 100 takes it away")

    def step_kill_filter(self):
        player = self.play(wait=False)
        self.wait_for(lambda: "|-> brevonix_test_sink" in self.links(), "pw-play playing")
        os.kill(self.filter.pid, signal.SIGKILL)
        self.filter.wait(timeout=10)
        self.wait_for(lambda: self.node("brevonix_microphone") is None, "the mic's node gone")
        time.sleep(1)
        self.assertIsNone(player.poll(), "the other stream plays on")
        self.assertIn("|-> brevonix_test_sink", self.links())
        os.kill(self.daemon, 0)   # the daemon lives
        self.assertEqual(player.wait(timeout=60), 0)

    def step_source(self):
        listed = self.mic("--list-sources")
        self.assertRegex(listed, r"brevonix_second_sink\.monitor +Monitor of Second microphone")
        self.assertNotIn("brevonix_microphone", listed, "not itself")
        conf = read_text(self.home.path(CONF))
        r = self.home.mic("--source", "no_such_mic")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no source 'no_such_mic'", r.stderr)
        self.assertIn("brevonix_second_sink.monitor", r.stderr)
        self.assertEqual(read_text(self.home.path(CONF)), conf, "nothing written")

        out = self.mic("--source", "Monitor of Second microphone")
        self.assertIn("source: brevonix_second_sink.monitor", out)
        self.start_filter(out)
        self.wait_for(lambda: "brevonix_second_sink:monitor_MONO\n  |-> brevonix_microphone.capture" in self.links(),
                      "link from the chosen source into the filter")
        self.assertNotIn("brevonix_test_sink:monitor_MONO\n  |-> brevonix_microphone.capture", self.links())

    def step_remove(self):
        out = self.mic("--remove")
        self.assertIn(f"Stopped the BREVONIX Microphone process ({self.filter.pid})", out)
        self.filter.wait(timeout=10)
        self.wait_for(lambda: self.node("brevonix_microphone") is None, "the mic's node gone")
        self.assertEqual(snapshot(self.home.path(".config")), self.config_before)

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
