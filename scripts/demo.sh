#!/usr/bin/env bash
# Sets everything up, builds (Linux and Windows) and packages (dist/), and renders a noisy speech file through the
# plug-in in both modes, printing before/after figures.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${BREVONIX_SHARED:-$here/../shared}

"$here/scripts/setup.sh"
"$here/scripts/build.sh"
"$here/scripts/build-windows.sh"
"$here/scripts/package.sh"

noisy="$shared/audio/noisy_snr0.wav"
clean="$shared/audio/clean_freesound_33711.wav"
out="$here/build/demo"
mkdir -p "$out"
for mode in narration vocal; do
  echo
  echo "== $mode: $(basename "$noisy") -> build/demo/noisy_snr0_$mode.wav"
  "$here/build/brevonix-render" --mode "$mode" "$noisy" "$out/noisy_snr0_$mode.wav"
  /usr/bin/python3 "$here/tools/compare_audio.py" --clean "$clean" "$noisy" "$out/noisy_snr0_$mode.wav"
done
