#!/usr/bin/env python3
"""install.sh's record of what it installed, on a small stand-in package (the
files' contents do not matter to it): --uninstall removes exactly what the
list names, a failed install leaves nothing off the list, and a file or link
of the same name that the install did not make is refused, never replaced."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL_SH = os.path.join(HERE, "..", "..", "packaging", "linux", "install.sh")
PACKAGE_FILES = [
    "BREVONIX.vst3/Contents/x86_64-linux/BREVONIX.so", "BREVONIX.vst3/Contents/Resources/moduleinfo.json",
    "bin/BREVONIX", "bin/brevonix-render", "bin/brevonix-mic", "bin/libdf.so", "bin/libonnxruntime_bvx.so",
    "ladspa/brevonix_ladspa.so", "ladspa/brevonix_ladspa/libdf.so",
    "ladspa/brevonix_ladspa/brevonix_dfnet3.tar.gz",
]
MANIFEST = ".local/share/brevonix/installed-files"
# cp that fails when it is asked to copy the file named in $FAIL_COPY, as a full disk would.
FAILING_CP = """#!/bin/sh
for a in "$@"; do
  case "$a" in */"$FAIL_COPY") echo "cp: no space left on device" >&2; exit 1 ;; esac
done
exec /bin/cp "$@"
"""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """Every path under root with what it is (links by their target)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            found[rel] = "link " + os.readlink(path) if os.path.islink(path) else \
                "dir" if os.path.isdir(path) else read(path)
    return found


class InstallRecordTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="brevonix-install-")
        self.package = os.path.join(self.root, "package")
        for rel in PACKAGE_FILES:
            os.makedirs(os.path.dirname(os.path.join(self.package, rel)), exist_ok=True)
            with open(os.path.join(self.package, rel), "w") as f:
                f.write(rel + "\n")
        shutil.copy(INSTALL_SH, self.package)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "cp"), "w") as f:
            f.write(FAILING_CP)
        os.chmod(os.path.join(self.bin, "cp"), 0o755)
        self.home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.home, ".local", "bin"))   # a home that has ~/.local/bin already

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def install(self, *options, fail_copy=""):
        return subprocess.run(["sh", os.path.join(self.package, "install.sh"), *options], capture_output=True,
                              text=True, timeout=60,
                              env={"HOME": self.home, "PATH": self.bin + ":/usr/bin:/bin", "FAIL_COPY": fail_copy})

    def listed(self):
        """Every path the manifest names, relative to the home."""
        with open(os.path.join(self.home, MANIFEST)) as f:
            return {os.path.relpath(line.split(" ", 1)[1].rstrip("\n"), self.home) for line in f}

    def test_install_and_uninstall(self):
        bin_mic = os.path.join(".local", "bin", "brevonix-mic")
        cases = [
            # (what is in the home first, fail copying this file, the message, nothing written)
            ("an empty home", {}, "", None, False),
            ("installing twice", {}, "", None, False),
            ("a copy fails half way", {}, "brevonix_ladspa.so", "cannot copy the LADSPA module into", False),
            ("a copy fails at the end", {}, "libonnxruntime_bvx.so", "cannot copy libonnxruntime_bvx.so", False),
            ("someone else's program", {bin_mic: "file"}, "", bin_mic + " exists and was not installed", True),
            ("someone else's link", {os.path.join(".local", "bin", "BREVONIX"): "link"}, "",
             "BREVONIX exists and was not installed", True),
            ("someone else's module", {os.path.join(".ladspa", "brevonix_ladspa.so"): "file"}, "",
             "brevonix_ladspa.so exists and was not installed", True),
        ]
        for name, present, fail_copy, message, refused in cases:
            with self.subTest(name):
                for rel, kind in present.items():
                    path = os.path.join(self.home, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    if kind == "link":
                        os.symlink("/usr/bin/true", path)
                    else:
                        with open(path, "w") as f:
                            f.write("mine\n")
                before = tree(self.home)

                if name == "installing twice":
                    self.assertEqual(self.install().returncode, 0)
                r = self.install(fail_copy=fail_copy)
                if message is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
                if refused:
                    self.assertEqual(tree(self.home), before, "a refused install writes nothing")
                else:
                    # Everything the install added is on the list, whatever failed.
                    added = {rel for rel in tree(self.home) if rel not in before}
                    folders_listed = self.listed() | {os.path.dirname(MANIFEST), MANIFEST}
                    unlisted = {rel for rel in added
                                if not any(rel == p or rel.startswith(p + "/") for p in folders_listed)}
                    self.assertEqual(unlisted, set())
                    if message is None:
                        self.assertTrue(os.path.islink(os.path.join(self.home, bin_mic)))
                        self.assertEqual(read(os.path.join(self.home, ".ladspa", "brevonix_ladspa",
                                                           "brevonix_dfnet3.tar.gz")),
                                         b"ladspa/brevonix_ladspa/brevonix_dfnet3.tar.gz\n")

                r = self.install("--uninstall")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(tree(self.home), before, "uninstall removes exactly what was installed")
                for rel in present:
                    os.remove(os.path.join(self.home, rel))


if __name__ == "__main__":
    unittest.main(verbosity=2)
