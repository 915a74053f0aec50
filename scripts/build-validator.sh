#!/usr/bin/env bash
# Builds Steinberg's VST3 `validator` command-line tool (and nothing else) from
# the vst3sdk orig tarballs already present in DEPS_DIR/debs, then copies it to
# OUT_DIR/validator. Needs no network. Does nothing if OUT_DIR/validator exists.
# With --windows it cross-builds OUT_DIR/validator.exe with MinGW instead, to
# run under wine64.
#
# usage: build-validator.sh DEPS_DIR OUT_DIR [--windows]
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 DEPS_DIR OUT_DIR [--windows]" >&2
  exit 2
fi
deps=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

log() { printf '[validator] %s\n' "$*" >&2; }

here=$(cd "$(dirname "$0")/.." && pwd)
target=linux exe=validator cross=()
if [ "${3:-}" = --windows ]; then
  target=windows exe=validator.exe
  cross=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/MinGW64.cmake"
         -DBREVONIX_MINGW_HEADERS="$deps/mingw12/usr/x86_64-w64-mingw32/include" -DSMTG_CROSS_WINDOWS=ON)
fi
if [ -f "$out/$exe" ]; then
  exit 0
fi

shopt -s nullglob
tarballs=("$deps"/debs/vst3sdk_*.orig*.tar.*)
shopt -u nullglob
main_tar=
for t in "${tarballs[@]}"; do
  case "$(basename "$t")" in
    *.orig.tar.*) main_tar=$t ;;
  esac
done
if [ -z "$main_tar" ]; then
  echo "build-validator: no vst3sdk_*.orig.tar.* in $deps/debs" >&2
  exit 1
fi

work="$deps/vst3sdk"
src="$work/src"
bld="$work/build-$target"
buildlog="$work/build-$target.log"

# --- unpack -------------------------------------------------------------------
# Every tarball has a single top-level folder; the component tarballs
# (orig-<name>) become sub-folders of the main tree.
if [ ! -f "$src/.ready" ]; then
  log "unpacking vst3sdk sources"
  rm -rf "$work"
  mkdir -p "$src"
  tar -xf "$main_tar" -C "$src" --strip-components=1
  for t in "${tarballs[@]}"; do
    [ "$t" = "$main_tar" ] && continue
    comp=$(basename "$t")
    comp=${comp#*.orig-}
    comp=${comp%%.tar.*}
    case "$comp" in
      base | cmake | pluginterfaces | vstgui4) dir=$comp ;;
      public-sdk) dir=public.sdk ;;
      *) log "ignoring unknown component $comp"; continue ;;
    esac
    mkdir -p "$src/$dir"
    tar -xf "$t" -C "$src/$dir" --strip-components=1
  done
  for d in base cmake pluginterfaces public.sdk; do
    if [ ! -f "$src/$d/CMakeLists.txt" ] && [ ! -d "$src/$d/modules" ]; then
      echo "build-validator: component $d missing after unpacking" >&2
      exit 1
    fi
  done

  # Only the validator among the hosting examples: the editor/audio hosts and
  # the inspector app pull in GUI and audio-device dependencies.
  hosting="$src/public.sdk/samples/vst-hosting/CMakeLists.txt"
  sed -i 's/^[[:space:]]*smtg_add_subdirectories()[[:space:]]*$/add_subdirectory(validator)/' "$hosting"
  grep -q '^add_subdirectory(validator)$' "$hosting" || {
    echo "build-validator: could not restrict $hosting to the validator" >&2
    exit 1
  }
  touch "$src/.ready"
fi

# The SDK detects its platform before the toolchain is read, from the host:
# a cross build says which platform it builds for.
detect="$src/cmake/modules/SMTG_DetectPlatform.cmake"
if ! grep -q SMTG_CROSS_WINDOWS "$detect"; then
  # (the file has CRLF line ends)
  sed -i -e 's/^    if(APPLE)\r$/    if(SMTG_CROSS_WINDOWS)\r\n        set(SMTG_WIN TRUE CACHE INTERNAL ${SMTG_PLATFORM_DETECTION_COMMENT})\r\n    elseif(APPLE)\r/' \
         -e 's/^    endif(APPLE)\r$/    endif()\r/' "$detect"
  grep -q SMTG_CROSS_WINDOWS "$detect" || { echo "build-validator: could not teach $detect cross builds" >&2; exit 1; }
fi

# On Windows the validator's entry point is wmain, which MinGW links only when asked.
validator_cmake="$src/public.sdk/samples/vst-hosting/validator/CMakeLists.txt"
if ! grep -q municode "$validator_cmake"; then
  printf '\nif(MINGW)\n    target_link_options(validator PRIVATE -municode)\nendif()\n' >> "$validator_cmake"
fi

# --- configure and build --------------------------------------------------------
log "building validator (log: $buildlog)"
: >"$buildlog"
if ! cmake -S "$src" -B "$bld" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release "${cross[@]}" \
      -DSMTG_ENABLE_VST3_HOSTING_EXAMPLES=ON \
      -DSMTG_ENABLE_VST3_PLUGIN_EXAMPLES=OFF \
      -DSMTG_ENABLE_VSTGUI_SUPPORT=OFF \
      -DSMTG_ADD_VST3_UTILITIES=OFF \
      -DSMTG_RUN_VST_VALIDATOR=OFF \
      -DSMTG_CREATE_PLUGIN_LINK=OFF \
      >>"$buildlog" 2>&1; then
  tail -n 40 "$buildlog" >&2
  echo "build-validator: cmake configure failed" >&2
  exit 1
fi
if ! ninja -C "$bld" -j2 validator >>"$buildlog" 2>&1; then
  tail -n 60 "$buildlog" >&2
  echo "build-validator: build failed" >&2
  exit 1
fi

bin=$(find "$bld" -type f -name "$exe" -perm -u+x | head -n 1)
if [ -z "$bin" ]; then
  echo "build-validator: validator binary not found under $bld" >&2
  exit 1
fi
install -m 0755 "$bin" "$out/$exe.tmp"
mv -f "$out/$exe.tmp" "$out/$exe"
log "installed $out/$exe"
