#!/bin/sh
# Installs BREVONIX from the folder this script is in.
#
#   ./install.sh                  for you: the plug-in into ~/.vst3, the LADSPA module into
#                                 ~/.ladspa, the programs into ~/.local/bin
#   ./install.sh --system         for everyone (as root): /usr/lib/vst3, /usr/lib/ladspa and /usr/local/bin
#   ./install.sh --uninstall      removes exactly what the install put there
#   ./install.sh --system --uninstall
#
# Installing again replaces the files. A list of what was installed (and of
# the folders the install created) is kept, so that --uninstall removes those
# and nothing else.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
scope=user action=install
for arg in "$@"; do
  case "$arg" in
    --system) scope=system ;;
    --uninstall) action=uninstall ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

if [ "$scope" = system ]; then
  vst3_dir=/usr/lib/vst3
  ladspa_dir=/usr/lib/ladspa
  bin_dir=/usr/local/bin
  lib_dir=/usr/local/lib/brevonix
  state_dir=/usr/local/share/brevonix
  if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: --system writes to /usr/lib/vst3, /usr/lib/ladspa and /usr/local: run it as root (sudo ./install.sh --system)" >&2
    exit 1
  fi
else
  if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then
    echo "install.sh: HOME is not set to an existing folder" >&2
    exit 1
  fi
  vst3_dir=$HOME/.vst3
  ladspa_dir=$HOME/.ladspa
  bin_dir=$HOME/.local/bin
  lib_dir=$HOME/.local/lib/brevonix
  state_dir=$HOME/.local/share/brevonix
fi
manifest=$state_dir/installed-files

fail() { echo "install.sh: $*" >&2; exit 1; }

uninstall() {
  if [ ! -f "$manifest" ]; then
    echo "install.sh: nothing to uninstall ($manifest not found)" >&2
    return 0
  fi
  # The microphone's PipeWire file would point at a module that is gone.
  if [ "$scope" = user ] && [ -x "$lib_dir/brevonix-mic" ]; then
    "$lib_dir/brevonix-mic" --remove || true
  fi
  # Files and links first, then the folders the install created, deepest first.
  while IFS= read -r line; do
    kind=${line%% *} path=${line#* }
    case "$kind" in
      file) rm -f "$path" ;;
      tree) rm -rf "$path" ;;
    esac
  done < "$manifest"
  dirs=$(mktemp)
  sed -n 's/^dir //p' "$manifest" | sort -r > "$dirs"
  rm -f "$manifest"
  rmdir "$state_dir" 2>/dev/null || true
  while IFS= read -r d; do
    rmdir "$d" 2>/dev/null || true
  done < "$dirs"
  rm -f "$dirs"
  echo "BREVONIX removed"
  if [ "$scope" = system ]; then
    echo "note: users who ran brevonix-mic keep ~/.config/pipewire/pipewire.conf.d/brevonix-microphone.conf; it does nothing now and can be deleted"
  fi
}

if [ "$action" = uninstall ]; then
  uninstall
  exit 0
fi

for f in BREVONIX.vst3/Contents/x86_64-linux/BREVONIX.so bin/BREVONIX bin/brevonix-render \
         bin/libdf.so bin/libonnxruntime_bvx.so bin/brevonix-mic ladspa/brevonix_ladspa.so \
         ladspa/brevonix_ladspa/libdf.so ladspa/brevonix_ladspa/libonnxruntime_bvx.so \
         ladspa/brevonix_ladspa/brevonix_dfnet3.tar.gz; do
  [ -e "$here/$f" ] || fail "this folder is incomplete: $f is missing (unpack the whole archive again)"
done

# Folders that do not exist yet are created and remembered: uninstalling removes them when empty.
created=""
if [ -f "$manifest" ]; then
  created=$(sed -n 's/^dir //p' "$manifest")
fi
make_dir() {
  d=$1
  while [ ! -d "$d" ]; do
    created="$created
$d"
    d=$(dirname "$d")
  done
  mkdir -p "$1" || fail "cannot create $1"
}
make_dir "$vst3_dir"
make_dir "$ladspa_dir"
make_dir "$bin_dir"
make_dir "$lib_dir"
make_dir "$state_dir"

# The bundle is replaced as a whole; a copy is made beside it first, so a
# failed copy leaves the old one in place.
tmp="$vst3_dir/.BREVONIX.vst3.installing"
rm -rf "$tmp"
cp -R "$here/BREVONIX.vst3" "$tmp" || { rm -rf "$tmp"; fail "cannot copy the plug-in into $vst3_dir"; }
rm -rf "$vst3_dir/BREVONIX.vst3"
mv "$tmp" "$vst3_dir/BREVONIX.vst3"

# The LADSPA module finds its library, runtime and model in the folder beside
# it, which is replaced as a whole too.
tmp="$ladspa_dir/.brevonix_ladspa.installing"
rm -rf "$tmp"
cp -RL "$here/ladspa/brevonix_ladspa" "$tmp" || { rm -rf "$tmp"; fail "cannot copy the LADSPA module's files into $ladspa_dir"; }
rm -rf "$ladspa_dir/brevonix_ladspa"
mv "$tmp" "$ladspa_dir/brevonix_ladspa"
cp "$here/ladspa/brevonix_ladspa.so" "$ladspa_dir/.brevonix_ladspa.so.installing" || fail "cannot copy the LADSPA module into $ladspa_dir"
mv -f "$ladspa_dir/.brevonix_ladspa.so.installing" "$ladspa_dir/brevonix_ladspa.so"

# The standalone app finds its libraries beside itself; PATH gets links.
for f in BREVONIX brevonix-render brevonix-mic libdf.so libonnxruntime_bvx.so; do
  cp "$here/bin/$f" "$lib_dir/$f.installing" || fail "cannot copy $f into $lib_dir"
  mv -f "$lib_dir/$f.installing" "$lib_dir/$f"
done
chmod 755 "$lib_dir/BREVONIX" "$lib_dir/brevonix-render" "$lib_dir/brevonix-mic"
for f in BREVONIX brevonix-render brevonix-mic; do
  if [ -e "$bin_dir/$f" ] && [ ! -L "$bin_dir/$f" ]; then
    fail "$bin_dir/$f exists and is not ours: remove it first"
  fi
  ln -sf "$lib_dir/$f" "$bin_dir/$f"
done

{
  echo "tree $vst3_dir/BREVONIX.vst3"
  echo "file $ladspa_dir/brevonix_ladspa.so"
  echo "tree $ladspa_dir/brevonix_ladspa"
  for f in BREVONIX brevonix-render brevonix-mic libdf.so libonnxruntime_bvx.so; do echo "file $lib_dir/$f"; done
  for f in BREVONIX brevonix-render brevonix-mic; do echo "file $bin_dir/$f"; done
  printf '%s\n' "$created" | sort -u | sed -n 's/^\(.\)/dir \1/p'
} > "$manifest.new"
mv "$manifest.new" "$manifest"

echo "BREVONIX installed: plug-in in $vst3_dir, LADSPA module in $ladspa_dir, programs in $bin_dir"
echo "For a denoised microphone in every app, run: brevonix-mic"
case ":${PATH:-}:" in
  *":$bin_dir:"*) ;;
  *) echo "note: $bin_dir is not on your PATH" ;;
esac
