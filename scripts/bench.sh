#!/usr/bin/env bash
# Measures what the plug-in costs, as a host runs it, and how fast the
# renderer goes on every core; prints the figures as Markdown.
#
#   scripts/bench.sh [--baseline DIR] [--seconds S]
#
# The same bundle with its DeepFilterNet library run on the inference runtime
# instead of the library's own engine (as before the engine) is measured in
# the same run, for comparison. Run as root, it also runs eight Vocal
# instances as an unprivileged user (setpriv, prlimit) with the host threads
# raised from outside (chrt).
#
# --baseline DIR: a folder with another build's brevonix-render and
# BREVONIX.vst3 beside it (say, a copy of build/ from before a change): the
# same measurements are made on it in the same run, and both builds render the
# shared speech files in both modes for a sample-by-sample comparison.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${BREVONIX_SHARED:-$here/../shared}
build="$here/build"
baseline=""
seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline=$(cd "$2" && pwd); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--baseline DIR] [--seconds S]" >&2; exit 2 ;;
  esac
done

[ -x "$build/brevonix-render" ] || "$here/scripts/build.sh"
cmake --build "$build" --target brevonix_plugin_bench brevonix-render brevonix_bundle df_onnxruntime >/dev/null
bench=$(find "$build/bench/plugin" -type f -name brevonix_plugin_bench -perm -u+x | head -n 1)

# A copy of the bundle whose libdf.so runs the networks on the inference runtime.
runtime_bundle="$build/bench-onnxruntime/BREVONIX.vst3"
rm -rf "$build/bench-onnxruntime"
mkdir -p "$build/bench-onnxruntime"
cp -a "$build/BREVONIX.vst3" "$runtime_bundle"
cp "$build/libdf/libdf_onnxruntime.so" "$runtime_bundle/Contents/x86_64-linux/libdf.so"

echo "# BREVONIX benchmarks ($(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m))"
for bundle in ${baseline:+"$baseline/BREVONIX.vst3"} "$runtime_bundle" "$build/BREVONIX.vst3"; do
  echo
  case "$bundle" in
    "$runtime_bundle") echo "## Narration's library on the inference runtime (for comparison)" ;;
    "$build/BREVONIX.vst3") echo "## This build (Narration's library on its own engine)" ;;
    *) echo "## Baseline: $bundle" ;;
  esac
  "$bench" --plugin "$bundle" --seconds "$seconds"
done

# The microphone's LADSPA module with the real library at PipeWire's periods.
cmake --build "$build" --target brevonix_ladspa_bench >/dev/null
"$build/bench/ladspa/brevonix_ladspa_bench" "$build/ladspa/brevonix_ladspa.so" "$seconds"

# Vocal's scaling: 8 to 32 stereo instances at 128-sample blocks on two paced
# host threads, with the process's RSS.
echo
"$bench" --plugin "$build/BREVONIX.vst3" --seconds "$seconds" --only scaling | tail -n +2

# Vocal as a desktop user without real-time or nice rights would see it: the
# bench runs as nobody (RLIMIT_RTPRIO 0, RLIMIT_NICE 0, and RLIMIT_RTTIME
# bounded as a DAW that takes its threads from RTKit has it), its two host
# threads are raised from outside as a DAW's real-time set-up does, and two
# busy processes of the same user load both cores. The worker then has what
# RTKit grants, if a system bus and RTKit answer, else normal priority.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v prlimit >/dev/null && command -v chrt >/dev/null; then
  home=$(mktemp -d); chmod 777 "$home"
  nobody=(prlimit --rtprio=0:0 --nice=0:0 --rttime=200000:200000 setpriv --reuid=nobody --regid=nogroup --clear-groups)
  busy=()
  for i in 1 2; do "${nobody[@]}" sh -c 'while :; do :; done' & busy+=($!); done
  HOME=$home TMPDIR=$home "${nobody[@]}" "$bench" --plugin "$build/BREVONIX.vst3" --seconds "$seconds" --only instances \
    --modes Vocal --instances 8 --block 64 --announce-threads 2>"$home/threads" >"$home/out" &
  run=$!
  for _ in $(seq 1 600); do [ "$(grep -c '^host-thread' "$home/threads" 2>/dev/null)" -ge 2 ] && break; sleep 0.1; done
  for tid in $(sed -n 's/^host-thread //p' "$home/threads"); do chrt -f -p 70 "$tid"; done
  wait "$run" || true
  kill "${busy[@]}" 2>/dev/null || true
  echo
  echo "### The same as a user with no rights, host threads raised with chrt, both cores busy"
  tail -n +2 "$home/out"
  rm -rf "$home"
fi

# The renderer on every core: seven files (the DNS samples and the noisy
# recording), then one long stereo file, with one worker and with one per core.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$shared/audio/noisy_snr0.wav" "$work/stereo.wav" <<'PY'
import sys, wave
import numpy as np
with wave.open(sys.argv[1]) as w:
    x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    rate = w.getframerate()
x = np.tile(x, 6)
stereo = np.stack([x, x // 2], axis=1).reshape(-1)
with wave.open(sys.argv[2], "wb") as o:
    o.setnchannels(2); o.setsampwidth(2); o.setframerate(rate); o.writeframes(stereo.astype("<i2").tobytes())
PY
calc() { /usr/bin/python3 -c "print($1)"; }
wall() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N); calc "$end - $start"; }
echo
echo "## brevonix-render on $(nproc) cores"
echo
echo "| job | --jobs 1 (s) | --jobs $(nproc) (s) | speed-up |"
echo "|---|---|---|---|"
for job in files stereo; do
  times=()
  for jobs in 1 "$(nproc)"; do
    rm -rf "$work/out"; mkdir -p "$work/out"
    if [ $job = files ]; then
      times+=("$(wall "$build/brevonix-render" --jobs "$jobs" --out-dir "$work/out" "$shared/audio/dns-noisy" "$shared/audio/noisy_snr0.wav")")
    else
      times+=("$(wall "$build/brevonix-render" --jobs "$jobs" "$work/stereo.wav" "$work/out/stereo.wav")")
    fi
  done
  label=$([ $job = files ] && echo "7 mono files (DNS samples + noisy_snr0)" || echo "one stereo file, 63.6 s")
  printf "| %s | %.2f | %.2f | %.2f |\n" "$label" "${times[0]}" "${times[1]}" "$(calc "${times[0]} / ${times[1]}")"
done

if [ -n "$baseline" ]; then
  echo
  echo "## Output against the baseline build"
  echo
  /usr/bin/python3 "$here/bench/compare_renders.py" --baseline "$baseline/brevonix-render" --current "$build/brevonix-render" \
    --clean "$shared/audio/clean_freesound_33711.wav" "$shared/audio/noisy_snr0.wav" "$shared"/audio/dns-noisy/*.wav
fi
