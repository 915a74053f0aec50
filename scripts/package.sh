#!/usr/bin/env bash
# Makes the release packages in dist/ from the builds in build/ and build-win/:
#   BREVONIX-<version>-linux-x86_64.tar.gz      (with install.sh)
#   BREVONIX-<version>-windows-x64-setup.exe    (NSIS installer)
#   BREVONIX-<version>-windows-x64.zip          (the same files, to install by hand)
# The version is the build's project version.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=${BREVONIX_DEPS:-$here/.deps}
shared=${BREVONIX_SHARED:-$here/../shared}
linux=${1:-$here/build}
windows=${2:-$here/build-win}
dist=$here/dist
python=/usr/bin/python3

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $linux/CMakeCache.txt (build first)" >&2; exit 1; }
mkdir -p "$dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- Linux archive ---------------------------------------------------------------
name="BREVONIX-$version-linux-x86_64"
root="$work/$name"
mkdir -p "$root/bin"
cp -R "$linux/BREVONIX.vst3" "$root/"
cp "$linux/BREVONIX" "$linux/brevonix-render" "$root/bin/"
cp "$linux/BREVONIX.vst3/Contents/x86_64-linux/libdf.so" \
   "$linux/BREVONIX.vst3/Contents/x86_64-linux/libonnxruntime_bvx.so" "$root/bin/"
# The LADSPA module with its support folder (the library as a link to bin/'s
# copy: install.sh copies the files; the DeepFilterNet library needs no
# inference runtime), and the command that makes it a microphone.
mkdir -p "$root/ladspa/brevonix_ladspa"
cp "$linux/ladspa/brevonix_ladspa.so" "$root/ladspa/"
cp "$linux/ladspa/brevonix_ladspa/brevonix_dfnet3.tar.gz" "$root/ladspa/brevonix_ladspa/"
ln -s ../../bin/libdf.so "$root/ladspa/brevonix_ladspa/libdf.so"
cp "$here/tools/mic/brevonix-mic" "$root/bin/"
cp "$here/packaging/linux/install.sh" "$root/"
sed "s/@VERSION@/$version/g" "$here/packaging/README.txt" > "$root/README.txt"
cp "$here/LICENSE" "$root/LICENSE"
"$python" "$here/tools/packaging/third_party_notices.py" --deps "$deps" --shared "$shared" --platform linux "$root/THIRD_PARTY_NOTICES"
# Symbol tables are for debugging the build tree, not for shipping.
strip --strip-unneeded "$root/bin/BREVONIX" "$root/bin/brevonix-render" "$root/bin/libdf.so" \
  "$root/BREVONIX.vst3/Contents/x86_64-linux/BREVONIX.so" "$root/BREVONIX.vst3/Contents/x86_64-linux/libdf.so" \
  "$root/ladspa/brevonix_ladspa.so"
chmod 755 "$root/install.sh" "$root/bin/BREVONIX" "$root/bin/brevonix-render" "$root/bin/brevonix-mic"
tar -C "$work" --owner=0 --group=0 --numeric-owner --sort=name -czf "$dist/$name.tar.gz.part" "$name"
mv "$dist/$name.tar.gz.part" "$dist/$name.tar.gz"
echo "package: dist/$name.tar.gz"

# --- Windows installer and zip ------------------------------------------------------
if [ ! -d "$windows/BREVONIX.vst3" ]; then
  echo "package: no Windows build in $windows: Windows packages skipped" >&2
  exit 0
fi
name="BREVONIX-$version-windows-x64"
root="$work/$name"
mkdir -p "$root"
cp -R "$windows/BREVONIX.vst3" "$root/"
cp "$windows/BREVONIX.exe" "$windows/brevonix-render.exe" "$root/"
cp "$windows/BREVONIX.vst3/Contents/x86_64-win/df.dll" "$windows/BREVONIX.vst3/Contents/x86_64-win/onnxruntime_bvx.dll" "$root/"
sed "s/@VERSION@/$version/g; s/\$/\r/" "$here/packaging/README.txt" > "$root/README.txt"
sed 's/$/\r/' "$here/LICENSE" > "$root/LICENSE.txt"
"$python" "$here/tools/packaging/third_party_notices.py" --deps "$deps" --shared "$shared" --platform windows "$root/THIRD_PARTY_NOTICES.txt"

makensis -V2 -DVERSION="$version" -DSOURCE="$root" -DOUTFILE="$dist/$name-setup.exe.part" \
  "$here/packaging/windows/BREVONIX.nsi" >/dev/null
mv "$dist/$name-setup.exe.part" "$dist/$name-setup.exe"
echo "package: dist/$name-setup.exe"

"$python" - "$work" "$name" "$dist/$name.zip" <<'PY'
import os, sys, zipfile
work, name, out = sys.argv[1:]
with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(os.path.join(work, name)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(folder, f)
            z.write(path, os.path.relpath(path, work))
os.replace(out + ".part", out)
PY
echo "package: dist/$name.zip"
