#!/usr/bin/env python3
"""The Windows x64 build: its files as a Windows host finds them, and its
programs run under wine64 against the Linux build's figures."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from test_files import read_float_wav, wine_env, windows_path, write_wav  # noqa: E402
import x_screen  # noqa: E402

ARGS = None

# What a Windows machine has without installing anything.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "comdlg32.dll", "comctl32.dll", "winmm.dll", "ws2_32.dll", "version.dll", "shlwapi.dll", "imm32.dll",
    "dwmapi.dll", "d2d1.dll", "d3d11.dll", "dxgi.dll", "dwrite.dll", "dcomp.dll", "wininet.dll", "msvcrt.dll",
    "crypt32.dll", "iphlpapi.dll", "rpcrt4.dll", "setupapi.dll", "userenv.dll", "bcrypt.dll", "dbghelp.dll",
    "uxtheme.dll", "shcore.dll", "winhttp.dll", "dsound.dll", "avrt.dll", "mfplat.dll", "propsys.dll",
    "api-ms-win-core-synch-l1-2-0.dll", "api-ms-win-core-path-l1-1-0.dll", "ntdll.dll", "secur32.dll",
    "ncrypt.dll", "powrprof.dll", "mpr.dll", "netapi32.dll", "wtsapi32.dll", "cfgmgr32.dll", "windowscodecs.dll",
    "ucrtbase.dll", "uiautomationcore.dll", "oleacc.dll",
}
# The eight every DeepFilterNet library offers, and our optional ones.
DF_ENTRY_POINTS = {"df_create", "df_get_frame_length", "df_process_frame", "df_set_atten_lim",
                   "df_set_post_filter_beta", "df_next_log_msg", "df_free_log_msg", "df_free",
                   "df_process_frames", "df_reset", "df_prepare_frames"}


def run_wine(args, timeout=900, **env):
    return subprocess.run([ARGS.wine, *args], capture_output=True, text=True, timeout=timeout,
                          env=wine_env(ARGS.prefix, **env), errors="replace")


def objdump(path):
    return subprocess.run([ARGS.objdump, "-p", path], capture_output=True, text=True, check=True).stdout


def exported_names(path):
    """Names in the export table of a PE file."""
    text = objdump(path)
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return set()
    names = set()
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s+\[\s*\d+\]\s+(\S+)", line)
        if not m:
            break
        names.add(m.group(1))
    return names


def imported_dlls(path):
    return {m.lower() for m in re.findall(r"DLL Name: (\S+)", objdump(path))}


def read_pcm16_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


def si_sdr(estimate, reference):
    n = min(len(estimate), len(reference))
    s, e = reference[:n], estimate[:n]
    target = (np.dot(e, s) / np.dot(s, s)) * s
    noise = e - target
    return 10 * np.log10(np.dot(target, target) / np.dot(noise, noise))


class PrefixTest(unittest.TestCase):
    def test_make_the_wine_prefix(self):
        os.makedirs(ARGS.prefix, exist_ok=True)
        r = subprocess.run([ARGS.wine, "wineboot", "--init"], capture_output=True, text=True,
                           timeout=280, env=wine_env(ARGS.prefix))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(os.path.isdir(os.path.join(ARGS.prefix, "drive_c", "windows")))


class FilesTest(unittest.TestCase):
    """The files as built, read without running them."""

    def bundle(self, *parts):
        return os.path.join(ARGS.win_build, "BREVONIX.vst3", *parts)

    def test_bundle_layout(self):
        for parts in [("Contents", "x86_64-win", "BREVONIX.vst3"), ("Contents", "x86_64-win", "df.dll"),
                      ("Contents", "x86_64-win", "onnxruntime_bvx.dll"), ("Contents", "Resources", "moduleinfo.json")]:
            with self.subTest(file="/".join(parts)):
                self.assertTrue(os.path.isfile(self.bundle(*parts)))
        self.assertIn("PE32+", subprocess.run(["file", "-b", self.bundle("Contents", "x86_64-win", "BREVONIX.vst3")],
                                               capture_output=True, text=True).stdout)

    def test_exports(self):
        module = exported_names(self.bundle("Contents", "x86_64-win", "BREVONIX.vst3"))
        self.assertLessEqual({"GetPluginFactory", "InitDll", "ExitDll"}, module)
        self.assertEqual(exported_names(self.bundle("Contents", "x86_64-win", "df.dll")), DF_ENTRY_POINTS)

    def test_nothing_needed_beyond_system_dlls_and_the_two_beside_the_module(self):
        files = {
            self.bundle("Contents", "x86_64-win", "BREVONIX.vst3"): set(),
            self.bundle("Contents", "x86_64-win", "df.dll"): set(),
            os.path.join(ARGS.win_build, "brevonix-render.exe"): set(),
            os.path.join(ARGS.win_build, "BREVONIX.exe"): set(),
        }
        for path, allowed in files.items():
            with self.subTest(file=os.path.basename(path)):
                self.assertTrue(os.path.isfile(path))
                extra = imported_dlls(path) - SYSTEM_DLLS - allowed
                self.assertEqual(extra, set(), "needs libraries a Windows machine does not have")

    def test_one_version_resource_with_the_product_fields(self):
        module = self.bundle("Contents", "x86_64-win", "BREVONIX.vst3")
        rc = subprocess.run([ARGS.windres, "-i", module, "-O", "rc"], capture_output=True, text=True,
                            check=True).stdout
        self.assertEqual(len(re.findall(r"\bVERSIONINFO\b", rc)), 1, rc)
        expected = {"CompanyName": "Ardenfell", "FileDescription": "BREVONIX", "ProductName": "BREVONIX",
                    "FileVersion": "1.7.0", "ProductVersion": "1.7.0"}
        for field, value in expected.items():
            with self.subTest(field=field):
                m = re.search(r'VALUE "%s", "([^"]*)' % field, rc)
                self.assertIsNotNone(m, rc)
                found = m.group(1)
                self.assertEqual(found[:-2] if found.endswith("\\0") else found, value)
        self.assertRegex(rc, r"FILEVERSION 1, ?7, ?0, ?0")
        self.assertRegex(rc, r'BLOCK "040904[eE]4"')
        self.assertRegex(rc, r'VALUE "Translation", 0x409, 1252')


class PlatformTest(unittest.TestCase):
    def test_win32_platform_layer(self):
        scratch = tempfile.mkdtemp(prefix="brevonix-win-platform-")
        try:
            r = run_wine([os.path.join(ARGS.win_build, "platform-check.exe"), windows_path(scratch),
                          windows_path(os.path.join(ARGS.win_build, "BREVONIX.vst3", "Contents", "x86_64-win", "df.dll"))],
                         timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
            self.assertIn("platform checks passed", r.stdout)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


class ValidatorTest(unittest.TestCase):
    def check(self, *options):
        r = run_wine([ARGS.validator, *options, windows_path(os.path.join(ARGS.win_build, "BREVONIX.vst3"))],
                     timeout=1100)
        summary = [l.strip() for l in (r.stdout + r.stderr).splitlines() if re.search(r"tests? (passed|failed)", l)]
        print("\n".join(summary))
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-2000:])
        self.assertTrue(summary, r.stdout[-3000:])
        self.assertFalse(any(re.search(r"\b[1-9]\d* tests? failed", l) for l in summary), "\n".join(summary))

    def test_normal(self):
        self.check()

    def test_extended(self):
        self.check("-e")


class RenderTest(unittest.TestCase):
    """brevonix-render.exe against the Linux renderer on the same files."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brevonix-win-render-")
        cls.noisy = os.path.join(ARGS.shared, "audio", "noisy_snr0.wav")
        cls.clean = read_pcm16_wav(os.path.join(ARGS.shared, "audio", "clean_freesound_33711.wav"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def render_windows(self, *args, **env):
        exe = os.path.join(ARGS.win_build, "brevonix-render.exe")
        return run_wine([exe, *[windows_path(a) if os.path.isabs(a) else a for a in args]], **env)

    def render_linux(self, *args):
        return subprocess.run([os.path.join(ARGS.linux_build, "brevonix-render"), *args],
                              capture_output=True, text=True, timeout=600)

    def compare_with_linux(self, mode, source=None, **env):
        tag = mode + ("_" + env["USER"] if "USER" in env else "")
        win_out, linux_out = self.path(f"win_{tag}.wav"), self.path(f"linux_{tag}.wav")
        r = self.render_windows("--mode", mode, source or self.noisy, win_out, **env)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        r = self.render_linux("--mode", mode, self.noisy, linux_out)
        self.assertEqual(r.returncode, 0, r.stderr)
        win, linux = read_float_wav(win_out)[0][:, 0], read_float_wav(linux_out)[0][:, 0]
        self.assertEqual(len(win), len(linux))
        difference = float(np.max(np.abs(win.astype(np.float64) - linux)))
        sdr_win, sdr_linux = si_sdr(win.astype(np.float64), self.clean), si_sdr(linux.astype(np.float64), self.clean)
        print(f"{tag}: largest difference {difference:.2e}, SI-SDR Windows {sdr_win:.3f} dB, Linux {sdr_linux:.3f} dB")
        self.assertLess(difference, 1e-4)
        self.assertLess(abs(sdr_win - sdr_linux), 0.01)

    def test_both_modes_match_the_linux_render(self):
        for mode in ("narration", "vocal"):
            with self.subTest(mode=mode):
                self.compare_with_linux(mode)

    def test_model_folder_under_a_japanese_user_name(self):
        # A user whose name is Japanese (Wine takes it from USER when it makes
        # the prefix): the model files go to the temporary folder under that
        # name, and the library opens them there.
        user = "\u5c71\u7530\u82b1\u5b50"
        prefix = ARGS.prefix + "-ja"
        env = dict(WINEPREFIX=prefix, USER=user, LOGNAME=user)
        if not os.path.isdir(os.path.join(prefix, "drive_c", "users", user)):
            r = run_wine(["wineboot", "--init"], timeout=280, **env)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        folder = os.path.join(prefix, "drive_c", "users", user, "Temp", "brevonix")
        shutil.rmtree(folder, ignore_errors=True)
        # A Japanese file name too: the arguments reach the program intact.
        source = self.path("\u96d1\u97f3\u5165\u308a.wav")
        shutil.copy(self.noisy, source)
        self.compare_with_linux("narration", source, **env)
        self.assertTrue(any(f.endswith(".tar.gz") for f in os.listdir(folder)), "the model archive was not written there")

    def test_impulse_comes_out_at_the_same_sample(self):
        for rate in (44100, 48000):
            with self.subTest(rate=rate):
                length, at = rate * 2, rate // 2 + 123
                x = np.zeros(length)
                x[at] = 0.9
                src = self.path(f"impulse_{rate}.wav")
                write_wav(src, x, rate)
                out = self.path(f"impulse_{rate}_out.wav")
                r = self.render_windows("--strength", "0", src, out)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                y = read_float_wav(out)[0][:, 0]
                self.assertEqual(len(y), length)
                self.assertEqual(int(np.argmax(np.abs(y))), at)

    def test_bad_input_gives_the_same_errors(self):
        good = self.path("good.wav")
        write_wav(good, np.zeros(4800), 48000)
        text = self.path("notes.txt")
        open(text, "w").write("this is not audio\n")
        cases = [
            ("missing input", [self.path("nope.wav"), self.path("o1.wav")]),
            ("not audio", [text, self.path("o2.wav")]),
            ("unknown option", ["--loud", good, self.path("o3.wav")]),
            ("out of range", ["--strength", "101", good, self.path("o4.wav")]),
            ("bad mode", ["--mode", "opera", good, self.path("o5.wav")]),
            ("output is input", [good, good]),
            ("missing output folder", [good, self.path("no/such/o.wav")]),
            ("one file only", [good]),
        ]
        for name, args in cases:
            with self.subTest(name):
                w, l = self.render_windows(*args), self.render_linux(*args)
                self.assertNotEqual(w.returncode, 0)
                self.assertEqual(w.returncode, l.returncode)
                w_lines = [x for x in w.stderr.splitlines() if x.startswith("brevonix-render:")]
                l_lines = [x for x in l.stderr.splitlines() if x.startswith("brevonix-render:")]
                self.assertEqual(len(w_lines), 1, w.stderr[-2000:])
                # The same message; only the spelling of the paths differs.
                self.assertEqual(w_lines[0].split(":")[1].split("'")[0].strip(),
                                 l_lines[0].split(":")[1].split("'")[0].strip())
        self.assertFalse([f for f in os.listdir(self.dir) if f.startswith("o")], "nothing half-written is left")


class XServer:
    """An Xvfb display of its own, 1280 x 1024 at 24 bits."""

    def __init__(self, *options):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen([shutil.which("Xvfb") or "Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                         "1280x1024x24", "-nolisten", "tcp", *options], pass_fds=[write_end],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class EditorTest(unittest.TestCase):
    """The editor in Windows windows under wine64, on X displays of the test's own (and a
    Wine prefix of its own, whose desktop no test without a display started): one without
    OpenGL, where Wine cannot make a DXGI factory, so Direct2D cannot start; one with it,
    where Direct2D's devices start but Wine draws the window wrong. Screenshots of the
    states the Linux renders have, the knob interaction, and the standalone app's window."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ARGS.prefix + "-editor"
        cls.screenshots = os.path.join(ARGS.win_build, "screenshots")
        cls.without_opengl = XServer("-extension", "GLX")
        cls.with_opengl = XServer()
        if not os.path.isdir(os.path.join(cls.prefix, "drive_c", "windows")):
            r = cls.run_wine(["wineboot", "--init"], cls.without_opengl, timeout=280)
            assert r.returncode == 0, r.stderr[-2000:]

    @classmethod
    def tearDownClass(cls):
        cls.without_opengl.stop()
        cls.with_opengl.stop()

    @classmethod
    def stop_wine(cls):
        """Wine's processes hold the display they started on: each run starts afresh."""
        subprocess.run([os.path.join(os.path.dirname(ARGS.wine), "wineserver"), "-k"],
                       env=wine_env(cls.prefix), capture_output=True, timeout=60)

    @classmethod
    def env(cls, display, locale="C.UTF-8"):
        # A crash ends the program at once instead of waiting in Wine's debugger.
        return wine_env(cls.prefix, DISPLAY=display.name, LANG=locale, LC_ALL=locale,
                        WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")

    @classmethod
    def run_wine(cls, args, display, timeout=300, locale="C.UTF-8"):
        env = cls.env(display, locale)
        try:
            return subprocess.run([ARGS.wine, *args], capture_output=True, text=True, timeout=timeout, env=env,
                                  errors="replace")
        finally:
            cls.stop_wine()

    def check_renderers(self, output, reason):
        """Every window drew with the software renderer, for the reason expected on its display."""
        self.assertIn(f"accelerated renderer: cannot start ({reason})", output)
        renderers = re.findall(r"^renderer: (.*)$", output, re.M)
        self.assertTrue(renderers, output)
        self.assertEqual(set(renderers), {"Software Renderer"}, output)

    def take_screenshots(self, display, folder, language, reason):
        locale = "ja_JP.UTF-8" if language == "ja" else "C.UTF-8"
        r = self.run_wine([os.path.join(ARGS.win_build, "editor-check.exe"), "shots", windows_path(folder)],
                          display, locale=locale)
        print(r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
        self.assertIn("language: " + language, r.stdout)
        self.check_renderers(r.stdout, reason)
        taken = re.findall(r"^screenshot: (.*)$", r.stdout, re.M)
        self.assertGreaterEqual(len(taken), 6, r.stdout)
        for name in taken:
            self.assertTrue(name.startswith(f"editor-{language}-"), name)
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)

    def test_screenshots_where_direct2d_cannot_start(self):
        for language in ("en", "ja"):
            with self.subTest(language=language):
                self.take_screenshots(self.without_opengl, self.screenshots, language, "no DXGI factory")

    def test_screenshots_where_direct2d_starts_but_wine_draws_it_wrong(self):
        self.take_screenshots(self.with_opengl, os.path.join(self.screenshots, "wine-opengl"), "en", "Wine")

    def test_knob_drag_double_click_and_value_editor(self):
        r = self.run_wine([os.path.join(ARGS.win_build, "editor-check.exe"), "knobs"], self.without_opengl)
        print(r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
        self.assertIn("editor checks passed", r.stdout)
        self.check_renderers(r.stdout, "no DXGI factory")

    def test_standalone_window(self):
        """The app as a user starts it; its screen is read from the display, where the
        comparison finds the editor in it."""
        screen = x_screen.Display(self.with_opengl.name)
        try:
            screen.move_pointer(1279, 1023)   # no hover on the window
            app = subprocess.Popen([ARGS.wine, os.path.join(ARGS.win_build, "BREVONIX.exe")], env=self.env(self.with_opengl),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                # Painted once the knob arcs and titles (pure accent cyan) are there and stay.
                cyan, last, deadline = bytes((0x36, 0xD6, 0xE7)), -1, time.time() + 60
                while time.time() < deadline:
                    time.sleep(1)
                    self.assertIsNone(app.poll(), "the app ended early")
                    pixels = np.frombuffer(b"".join(screen.rows(1280, 1024)), dtype=np.uint8).reshape(-1, 3)
                    count = int(np.count_nonzero((pixels == np.frombuffer(cyan, dtype=np.uint8)).all(axis=1)))
                    if count > 500 and count == last:
                        break
                    last = count
                print(f"standalone window: {last} pixels of the accent colour")
                os.makedirs(self.screenshots, exist_ok=True)
                screen.save_screen(os.path.join(self.screenshots, "standalone-en.png"), 1280, 1024)
            finally:
                self.stop_wine()
                app.wait(timeout=60)
        finally:
            screen.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("win-build", "linux-build", "wine", "objdump", "windres", "validator", "shared", "prefix"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
