#!/usr/bin/env python3
"""The release packages in dist/, installed the way users install them: the
Linux archive with its install.sh into a temporary home, the Windows
installer silently into a temporary Wine prefix."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import wave
import zipfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from test_files import read_float_wav, wine_env, windows_path  # noqa: E402

ARGS = None

LINUX_FILES = {
    "BREVONIX.vst3/Contents/x86_64-linux/BREVONIX.so",
    "BREVONIX.vst3/Contents/x86_64-linux/libdf.so",
    "BREVONIX.vst3/Contents/x86_64-linux/libonnxruntime_bvx.so",
    "BREVONIX.vst3/Contents/Resources/moduleinfo.json",
    "bin/BREVONIX", "bin/brevonix-render", "bin/libdf.so", "bin/libonnxruntime_bvx.so", "bin/brevonix-mic",
    "ladspa/brevonix_ladspa.so", "ladspa/brevonix_ladspa/libdf.so",
    "ladspa/brevonix_ladspa/brevonix_dfnet3.tar.gz",
    "install.sh", "README.txt", "LICENSE", "THIRD_PARTY_NOTICES",
}
WINDOWS_FILES = {
    "BREVONIX.vst3/Contents/x86_64-win/BREVONIX.vst3",
    "BREVONIX.vst3/Contents/x86_64-win/df.dll",
    "BREVONIX.vst3/Contents/x86_64-win/onnxruntime_bvx.dll",
    "BREVONIX.vst3/Contents/Resources/moduleinfo.json",
    "BREVONIX.exe", "brevonix-render.exe", "df.dll", "onnxruntime_bvx.dll",
    "README.txt", "LICENSE.txt", "THIRD_PARTY_NOTICES.txt",
}
# What the installer puts under Program Files (beside the bundle in Common Files\VST3).
WINDOWS_PROGRAM_FILES = {"BREVONIX.exe", "brevonix-render.exe", "df.dll", "onnxruntime_bvx.dll",
                         "README.txt", "LICENSE.txt", "THIRD_PARTY_NOTICES.txt", "Uninstall.exe"}
COMPONENTS = ["JUCE", "VST3 SDK", "ONNX Runtime", "pocketfft", "libarchive", "zlib", "libpng",
              "libjpeg-turbo", "DeepFilterNet3", "Noto Sans CJK", "JetBrains Mono"]
# What a desktop Linux of Debian 12's age has: the C and C++ runtimes, X11,
# fontconfig, freetype (and ALSA, for the standalone app's audio).
DESKTOP_LIBRARIES = re.compile(r"^(libc|libm|libdl|librt|libpthread|ld-linux-x86-64|libstdc\+\+|libgcc_s|"
                               r"libX[a-z0-9]*|libxcb[a-z0-9-]*|libfontconfig|libfreetype|libasound)\.so(\.\d+)*$")


def version():
    with open(os.path.join(ARGS.linux_build, "CMakeCache.txt")) as f:
        cache = f.read()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


def package(suffix):
    path = os.path.join(ARGS.dist, f"BREVONIX-{version()}-{suffix}")
    assert os.path.isfile(path), f"{path} was not made (scripts/package.sh)"
    return path


def tree(root):
    """Every path under root with its kind, to compare a folder before and after."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            found.add(("dir", os.path.relpath(os.path.join(folder, d), root)))
        for f in files:
            found.add(("file", os.path.relpath(os.path.join(folder, f), root)))
    return found


class LinuxArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brevonix-package-")
        cls.archive = package("linux-x86_64.tar.gz")
        with tarfile.open(cls.archive) as t:
            cls.members = t.getnames()
            t.extractall(cls.dir)
        cls.root = os.path.join(cls.dir, f"BREVONIX-{version()}-linux-x86_64")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_lists_exactly_the_expected_files(self):
        prefix = f"BREVONIX-{version()}-linux-x86_64/"
        files = {m[len(prefix):] for m in self.members
                 if m.startswith(prefix) and os.path.isfile(os.path.join(self.dir, m))}
        self.assertEqual(files, LINUX_FILES)
        self.assertTrue(all(m == prefix[:-1] or m.startswith(prefix) for m in self.members), "one top folder")

    def test_notices_name_every_component(self):
        notices = open(os.path.join(self.root, "THIRD_PARTY_NOTICES"), encoding="utf-8").read()
        for component in COMPONENTS:
            with self.subTest(component=component):
                self.assertIn(component, notices)
        self.assertIn("GNU AFFERO GENERAL PUBLIC LICENSE", open(os.path.join(self.root, "LICENSE")).read())

    def test_binaries_need_only_what_a_desktop_has(self):
        for rel in sorted(LINUX_FILES):
            path = os.path.join(self.root, rel)
            if open(path, "rb").read(4) != b"\x7fELF":
                continue
            with self.subTest(file=rel):
                dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
                needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
                self.assertTrue(needed)
                self.assertEqual([n for n in needed if not DESKTOP_LIBRARIES.match(n)], [],
                                 "needs a library a desktop may not have")
                # What is linked in statically stays inside: a host's own libpng is not ours.
                exported = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                                          check=True).stdout
                leaked = re.findall(r" [TDB] ((?:png_|jpeg_|inflate|deflate|archive_)\w*)", exported)
                self.assertEqual(leaked, [], "exports symbols of the libraries linked into it")

    def test_the_denoising_library_stands_without_the_inference_runtime(self):
        # Neither linked (no NEEDED entry) nor loaded at run time (its name appears nowhere in the file).
        for rel in ("bin/libdf.so", "ladspa/brevonix_ladspa/libdf.so", "BREVONIX.vst3/Contents/x86_64-linux/libdf.so"):
            with self.subTest(file=rel):
                path = os.path.join(self.root, rel)
                dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
                self.assertNotIn("onnxruntime", dynamic)
                data = open(path, "rb").read()
                self.assertNotIn(b"onnxruntime", data)
                self.assertNotIn("onnxruntime".encode("utf-16-le"), data)

    def install(self, home, *options):
        return subprocess.run(["sh", os.path.join(self.root, "install.sh"), *options], capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, HOME=home, PATH="/usr/bin:/bin"))

    def test_install_render_and_uninstall_in_a_home(self):
        home = tempfile.mkdtemp(prefix="brevonix-home-")
        try:
            os.makedirs(os.path.join(home, ".local", "share", "applications"))   # a home that has .local already
            before = tree(home)
            for attempt in (1, 2):   # installing twice is the same as once
                r = self.install(home)
                self.assertEqual(r.returncode, 0, r.stderr)
            bundle = os.path.join(home, ".vst3", "BREVONIX.vst3")
            render = os.path.join(home, ".local", "bin", "brevonix-render")
            self.assertTrue(os.path.isfile(os.path.join(bundle, "Contents", "x86_64-linux", "BREVONIX.so")))
            self.assertTrue(os.access(os.path.join(home, ".local", "bin", "BREVONIX"), os.X_OK))

            # The installed renderer finds the installed bundle by itself and
            # renders exactly what the build tree renders.
            source = os.path.join(ARGS.shared, "audio", "noisy_snr0.wav")
            installed_out, built_out = os.path.join(home, "installed.wav"), os.path.join(home, "built.wav")
            r = subprocess.run([render, "--mode", "narration", source, installed_out], capture_output=True,
                               text=True, timeout=300, env=dict(os.environ, HOME=home))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("latency 1920 samples", r.stderr)
            r = subprocess.run([os.path.join(ARGS.linux_build, "brevonix-render"), "--mode", "narration",
                                source, built_out], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(np.array_equal(read_float_wav(installed_out)[0], read_float_wav(built_out)[0]))
            os.remove(installed_out)
            os.remove(built_out)

            # The installed LADSPA module finds its library and model beside
            # it and denoises exactly as the build tree's does.
            self.assertTrue(os.access(os.path.join(home, ".local", "bin", "brevonix-mic"), os.X_OK))
            module = os.path.join(home, ".ladspa", "brevonix_ladspa.so")
            excerpt = os.path.join(self.dir, "excerpt.wav")
            with wave.open(source) as w, wave.open(excerpt, "wb") as out:
                out.setparams(w.getparams())
                out.writeframes(w.readframes(2 * w.getframerate()))
            outputs = []
            for plugin in (module, os.path.join(ARGS.linux_build, "ladspa", "brevonix_ladspa.so")):
                outputs.append(os.path.join(self.dir, f"ladspa_{len(outputs)}.wav"))
                r = subprocess.run(["applyplugin", excerpt, outputs[-1], plugin, "brevonix_mono", "75", "85"],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with wave.open(outputs[0]) as a, wave.open(outputs[1]) as b, wave.open(excerpt) as x:
                installed, built, original = (f.readframes(f.getnframes()) for f in (a, b, x))
            self.assertEqual(installed, built)
            self.assertNotEqual(installed, original)
            # The plug-in's own model folder is the user's, not the installer's.
            shutil.rmtree(os.path.join(home, ".cache"), ignore_errors=True)

            r = self.install(home, "--uninstall")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(tree(home), before, "uninstall leaves the home as it was")
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_clear_errors(self):
        home = tempfile.mkdtemp(prefix="brevonix-home-")
        try:
            cases = [(["--sideways"], "unknown option"),
                     (["--system"], "as root") if os.geteuid() != 0 else None]
            for case in filter(None, cases):
                options, message = case
                with self.subTest(options=options):
                    r = self.install(home, *options)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
            self.assertEqual(tree(home), set(), "a refused install writes nothing")
        finally:
            shutil.rmtree(home, ignore_errors=True)


class WindowsPackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brevonix-winpackage-")
        cls.prefix = os.path.join(cls.dir, "wine")

    @classmethod
    def tearDownClass(cls):
        subprocess.run([ARGS.wineserver, "-k"], env=cls.env(cls), capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def env(self):
        return wine_env(self.prefix)

    def wine(self, *args, timeout=600):
        r = subprocess.run([ARGS.wine, *args], capture_output=True, text=True, timeout=timeout, env=self.env(),
                           errors="replace")
        subprocess.run([ARGS.wineserver, "-w"], env=self.env(), timeout=timeout)   # until every process has ended
        return r

    def test_zip_lists_exactly_the_expected_files(self):
        name = f"BREVONIX-{version()}-windows-x64"
        with zipfile.ZipFile(package("windows-x64.zip")) as z:
            files = {n[len(name) + 1:] for n in z.namelist() if not n.endswith("/")}
            self.assertTrue(all(n.startswith(name + "/") for n in z.namelist()), "one top folder")
            notices = z.read(f"{name}/THIRD_PARTY_NOTICES.txt").decode("utf-8")
        self.assertEqual(files, WINDOWS_FILES)
        for component in COMPONENTS + ["MinGW-w64"]:
            with self.subTest(component=component):
                self.assertIn(component, notices)

    def test_the_denoising_library_stands_without_the_inference_runtime(self):
        # No import of the runtime and no name to load it by, in either spelling Windows reads.
        name = f"BREVONIX-{version()}-windows-x64"
        with zipfile.ZipFile(package("windows-x64.zip")) as z:
            data = z.read(f"{name}/df.dll")
        self.assertNotIn(b"onnxruntime", data.lower())
        self.assertNotIn("onnxruntime".encode("utf-16-le"), data.lower())

    def test_silent_install_render_and_uninstall(self):
        r = self.wine("wineboot", "--init", timeout=280)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        drive = os.path.join(self.prefix, "drive_c")
        before = tree(drive)

        r = self.wine(package("windows-x64-setup.exe"), "/S")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        bundle = os.path.join(drive, "Program Files", "Common Files", "VST3", "BREVONIX.vst3")
        program = os.path.join(drive, "Program Files", "BREVONIX")
        bundle_files = {rel for kind, rel in tree(bundle) if kind == "file"}
        self.assertEqual(bundle_files, {f[len("BREVONIX.vst3/"):] for f in WINDOWS_FILES if f.startswith("BREVONIX.vst3/")})
        self.assertEqual(set(os.listdir(program)), WINDOWS_PROGRAM_FILES)
        key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\BREVONIX"
        r = self.wine("reg", "query", key)
        self.assertIn("DisplayVersion", r.stdout)
        self.assertIn(version(), r.stdout)

        # The installed renderer finds the installed bundle and renders what the build tree's does.
        source = os.path.join(ARGS.shared, "audio", "noisy_snr0.wav")
        installed_out = os.path.join(self.dir, "installed.wav")
        built_out = os.path.join(self.dir, "built.wav")
        r = self.wine(os.path.join(program, "brevonix-render.exe"), "--mode", "narration",
                      windows_path(source), windows_path(installed_out))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn("latency 1920 samples", r.stderr)
        r = self.wine(os.path.join(ARGS.windows_build, "brevonix-render.exe"), "--mode", "narration",
                      windows_path(source), windows_path(built_out))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(np.array_equal(read_float_wav(installed_out)[0], read_float_wav(built_out)[0]))

        r = self.wine(os.path.join(program, "Uninstall.exe"), "/S")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        # (The plug-in's model folder under the user's TEMP is the plug-in's, not the installer's.)
        left = {(kind, rel) for kind, rel in tree(drive) - before
                if not rel.lower().startswith(("users" + os.sep, "windows" + os.sep))}
        self.assertEqual(left, set(), "the uninstaller leaves nothing of the install behind")
        self.assertFalse(os.path.exists(program))
        self.assertFalse(os.path.exists(bundle))
        r = self.wine("reg", "query", key)
        self.assertNotIn("DisplayVersion", r.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("dist", "linux-build", "windows-build", "shared", "wine", "wineserver"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
