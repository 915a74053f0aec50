#!/usr/bin/env python3
"""Writes THIRD_PARTY_NOTICES for a release package: every component inside
it, with the full licence text taken from the packages it was installed or
built from (Debian copyright files, the SDK's own licence, the model's).

usage: third_party_notices.py --deps DEPS --shared SHARED --platform linux|windows OUT
"""
import argparse
import glob
import io
import os
import subprocess
import sys
import tarfile


def from_deb(deb, member):
    """A file inside a .deb, read without installing it."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return t.extractfile(member).read().decode("utf-8", "replace")


def from_debian_tarball(pattern):
    """debian/copyright from a Debian source package's .debian.tar.*."""
    path = sorted(glob.glob(pattern))[-1]
    with tarfile.open(path) as t:
        return t.extractfile("debian/copyright").read().decode("utf-8", "replace")


def read(path):
    return open(path, encoding="utf-8", errors="replace").read()


def one(pattern):
    found = sorted(glob.glob(pattern))
    if not found:
        sys.exit(f"third_party_notices: nothing matches {pattern} (run scripts/setup.sh)")
    return found[-1]


def components(deps, shared, platform):
    model = os.path.join(shared, "models", "DeepFilterNet3")
    items = [
        ("JUCE 8.0.6", "the framework of the plug-in, the standalone app and the renderer (AGPLv3)",
         lambda: read(os.path.join(deps, "juce/usr/share/doc/juce-modules-source-data/copyright"))),
        ("VST3 SDK", "the plug-in's VST3 interface (inside JUCE) and the validator used in tests",
         lambda: read(os.path.join(deps, "vst3sdk/src/LICENSE.txt"))),
        ("ONNX Runtime 1.23.2", "the inference runtime beside the plug-in (libonnxruntime_bvx / onnxruntime_bvx.dll)",
         lambda: from_deb(one(os.path.join(deps, "debs/libonnxruntime-dev_1.23.2*.deb")),
                          "./usr/share/doc/libonnxruntime-dev/copyright")),
        ("pocketfft", "the FFT of the frame transform (from Debian's python3-pythran)",
         lambda: from_deb(one(os.path.join(deps, "debs/python3-pythran_*.deb")),
                          "./usr/share/doc/python3-pythran/copyright")),
        ("libarchive", "reads the model archive in the DeepFilterNet library (linked statically)",
         lambda: from_debian_tarball(os.path.join(deps, "debs/libarchive_*.debian.tar.*"))),
        ("zlib", "gzip for the model archive and PNG (linked statically)",
         lambda: from_debian_tarball(os.path.join(deps, "debs/zlib_*.debian.tar.*"))
         if platform == "linux" else read("/usr/share/doc/libz-mingw-w64-dev/copyright")),
        ("libpng", "PNG images in the framework (linked statically)",
         lambda: from_debian_tarball(os.path.join(deps, "debs/libpng1.6_*.debian.tar.*"))),
        ("libjpeg-turbo", "JPEG images in the framework (linked statically)",
         lambda: from_debian_tarball(os.path.join(deps, "debs/libjpeg-turbo_*.debian.tar.*"))),
        ("DeepFilterNet3 model weights", "the denoising network, embedded in the plug-in (MIT or Apache-2.0)",
         lambda: read(os.path.join(model, "LICENSE-MIT")) + "\n\n" + read(os.path.join(model, "LICENSE-APACHE"))),
        ("Noto Sans CJK JP", "the editor's Japanese and Latin text (subset, embedded)",
         lambda: read("/usr/share/doc/fonts-noto-cjk/copyright")),
        ("JetBrains Mono", "the editor's figures (subset, embedded)",
         lambda: read("/usr/share/doc/fonts-jetbrains-mono/copyright")),
    ]
    if platform == "windows":
        items.append(("MinGW-w64 runtime", "the C runtime start-up and threads, linked statically into the Windows binaries",
                      lambda: read("/usr/share/doc/mingw-w64-common/copyright")))
        items.append(("GCC runtime libraries", "libstdc++ and libgcc, linked statically (GPLv3 with the GCC Runtime Library Exception)",
                      lambda: read("/usr/share/doc/gcc-mingw-w64-base/copyright")))
    return items


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deps", required=True)
    parser.add_argument("--shared", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], required=True)
    parser.add_argument("out")
    args = parser.parse_args()

    parts = ["BREVONIX includes the following third-party components. Each is listed with\n"
             "what it does here and the full licence and copyright text it comes with.\n"]
    items = components(args.deps, args.shared, args.platform)
    parts.append("\n".join(f"  - {name}: {what}" for name, what, _ in items) + "\n")
    for name, what, text in items:
        parts.append("\n" + "=" * 78 + f"\n{name}\n({what})\n" + "=" * 78 + "\n\n" + text().strip() + "\n")
    newline = "\r\n" if args.platform == "windows" else "\n"
    with open(args.out + ".part", "w", encoding="utf-8", newline=newline) as f:
        f.write("".join(parts))
    os.replace(args.out + ".part", args.out)


if __name__ == "__main__":
    main()
