#!/usr/bin/env bash
# One-time (and idempotent) set-up of everything the build and the tests need.
# Run as root on Debian 12. Downloads are cached in .deps/ (or $BREVONIX_DEPS);
# a second run does no network access.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=${BREVONIX_DEPS:-$here/.deps}
mkdir -p "$deps"
apt_suite="$here/scripts/apt-suite.sh"

log() { printf '[setup] %s\n' "$*" >&2; }

# --- system packages (Debian 12) ---------------------------------------------
packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxrender-dev
  libxcomposite-dev libfreetype-dev libfontconfig1-dev libasound2-dev libpng-dev
  libjpeg-dev zlib1g-dev xvfb xauth libgtest-dev libgmock-dev libbenchmark-dev
  libarchive-dev python3 python3-onnx python3-numpy fonttools
  fonts-noto-cjk fonts-jetbrains-mono locales ccache patchelf
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine64 nsis
  ladspa-sdk pipewire pipewire-bin wireplumber dbus
  ardour)   # a real DAW for the tests, driven headless by its Lua session tool
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -q update >/dev/null
  apt-get -q install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
# Japanese locale, so the editor's language can be checked end to end.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$'; then
  sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen 2>/dev/null || true
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'ja_JP.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null 2>&1 || true
fi

# --- JUCE 8.0.6 (trixie), unpacked, never installed ---------------------------
juce="$deps/juce"
if [ ! -f "$juce/.ready" ]; then
  log "fetching JUCE 8.0.6"
  rm -rf "$juce"; mkdir -p "$juce"
  ls "$deps"/debs/juce-modules-source-data_8.0.6*.deb "$deps"/debs/juce-modules-source_8.0.6*.deb >/dev/null 2>&1 ||
    "$apt_suite" "$deps" trixie download juce-modules-source-data juce-modules-source
  for f in "$deps"/debs/juce-modules-source-data_8.0.6*.deb "$deps"/debs/juce-modules-source_8.0.6*.deb; do
    dpkg-deb -x "$f" "$juce"
  done
  cfg="$juce/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6/JUCEConfig.cmake"
  # Point the package's paths at the unpacked tree; drop the prebuilt helpers
  # (they need a newer glibc) so JUCE builds them from source.
  sed -i \
    -e '/LV2_HELPER.cmake")/d' -e '/VST3_HELPER.cmake")/d' \
    -e "s#/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6#$juce/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6#g" \
    -e "s#/usr/share/juce/modules#$juce/usr/share/juce/modules#g" \
    -e "s#/usr/lib/x86_64-linux-gnu/juce/juceaide#$juce/usr/lib/x86_64-linux-gnu/juce/juceaide#g" \
    "$cfg"
  touch "$juce/.ready"
fi

# --- ONNX Runtime 1.23.2: runtime from npm, headers from Debian ----------------
ort="$deps/onnxruntime"
if [ ! -f "$ort/.ready" ]; then
  log "fetching ONNX Runtime 1.23.2"
  rm -rf "$ort"; mkdir -p "$ort/lib" "$ort/include" "$deps/npm"
  tgz=$(ls "$deps"/npm/onnxruntime-node-1.23.2.tgz 2>/dev/null || true)
  if [ -z "$tgz" ]; then
    (cd "$deps/npm" && npm pack --silent onnxruntime-node@1.23.2 >/dev/null)
    tgz="$deps/npm/onnxruntime-node-1.23.2.tgz"
  fi
  tmp=$(mktemp -d)
  tar -xzf "$tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1 package/bin/napi-v6/win32/x64/onnxruntime.dll 2>/dev/null ||
    tar -xzf "$tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort/lib/libonnxruntime.so.1"
  [ -f "$tmp/package/bin/napi-v6/win32/x64/onnxruntime.dll" ] && cp "$tmp/package/bin/napi-v6/win32/x64/onnxruntime.dll" "$ort/lib/"
  rm -rf "$tmp" "$tgz"
  deb=$(ls "$deps"/debs/libonnxruntime-dev_1.23.2*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    "$apt_suite" "$deps" forky download libonnxruntime-dev=1.23.2* 2>/dev/null || true
    deb=$(ls "$deps"/debs/libonnxruntime-dev_1.23.2*.deb 2>/dev/null | head -n1 || true)
  fi
  if [ -z "$deb" ]; then
    log "forky no longer has libonnxruntime-dev 1.23.2: using the pinned copy"
    deb=$(ls "$here"/../shared/deps/libonnxruntime-dev_1.23.2*.deb | head -n1)
  fi
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  cp -r "$tmp/usr/include/onnxruntime" "$ort/include/"
  rm -rf "$tmp"
  v=$(sed -n 's/^#define ORT_API_VERSION \([0-9]*\).*/\1/p' "$ort/include/onnxruntime/onnxruntime_c_api.h")
  if [ -z "$v" ] || [ "$v" -lt 23 ]; then log "ORT_API_VERSION $v is below 23"; exit 1; fi
  touch "$ort/.ready"
fi

# --- pocketfft (header from bookworm's python3-pythran) -----------------------
pf="$deps/pocketfft"
if [ ! -f "$pf/.ready" ]; then
  log "fetching pocketfft"
  rm -rf "$pf"; mkdir -p "$pf"
  ls "$deps"/debs/python3-pythran_*.deb >/dev/null 2>&1 || "$apt_suite" "$deps" bookworm download python3-pythran
  tmp=$(mktemp -d)
  dpkg-deb -x "$(ls "$deps"/debs/python3-pythran_*.deb | head -n1)" "$tmp"
  cp "$(find "$tmp" -path '*pythonic/numpy/fft/pocketfft.hpp' | head -n1)" "$pf/pocketfft_hdronly.hpp"
  rm -rf "$tmp"
  touch "$pf/.ready"
fi

# --- Steinberg's VST3 validator (trixie vst3sdk sources) ----------------------
val="$deps/vst3validator"
if [ ! -x "$val/validator" ]; then
  log "building the VST3 validator"
  mkdir -p "$deps/src-vst3sdk"
  ls "$deps"/debs/vst3sdk_*.orig*.tar.* >/dev/null 2>&1 || "$apt_suite" "$deps" trixie source vst3sdk
  "$here/scripts/build-validator.sh" "$deps" "$val"
fi

# --- static C libraries for the shipped Linux binaries ------------------------
for src in zlib libarchive libpng1.6 libjpeg-turbo; do
  ls "$deps"/debs/${src}_*.orig.tar.* >/dev/null 2>&1 || "$apt_suite" "$deps" bookworm source "$src"
done
"$here/scripts/build-static-deps.sh" "$deps" linux

# --- Windows x64 cross-build --------------------------------------------------
# Newer mingw-w64 headers (trixie's, architecture-independent) unpacked, never installed.
mingw="$deps/mingw12"
if [ ! -f "$mingw/.ready" ]; then
  log "fetching the mingw-w64 12 headers"
  rm -rf "$mingw"; mkdir -p "$mingw"
  ls "$deps"/debs/mingw-w64-x86-64-dev_12*.deb "$deps"/debs/mingw-w64-common_12*.deb >/dev/null 2>&1 ||
    "$apt_suite" "$deps" trixie download mingw-w64-x86-64-dev mingw-w64-common
  for f in "$deps"/debs/mingw-w64-common_12*.deb "$deps"/debs/mingw-w64-x86-64-dev_12*.deb; do
    dpkg-deb -x "$f" "$mingw"
  done
  touch "$mingw/.ready"
fi

# The C libraries JUCE and df.dll link, built statically from Debian's sources.
"$here/scripts/build-static-deps.sh" "$deps" windows

# A copy of JUCE with the changes MinGW needs; the Linux build keeps the original.
juce_win="$deps/juce-win"
if [ ! -f "$juce_win/.ready" ]; then
  log "preparing JUCE for MinGW"
  rm -rf "$juce_win"
  cp -a "$juce" "$juce_win"
  rm -f "$juce_win/.ready"
  sed -i "s#$juce/#$juce_win/#g" "$juce_win/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6/JUCEConfig.cmake"
  python3 "$here/scripts/patch-juce-mingw.py" "$juce_win/usr/share/juce/modules"
  touch "$juce_win/.ready"
fi

# Steinberg's validator for Windows, run under wine64 by the tests.
if [ ! -f "$val/validator.exe" ]; then
  log "building the VST3 validator for Windows"
  "$here/scripts/build-validator.sh" "$deps" "$val" --windows
fi

log "ready (cache: $deps)"
