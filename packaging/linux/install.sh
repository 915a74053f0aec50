#!/bin/sh
# Installs BREVONIX from the folder this script is in.
#
#   ./install.sh                  for you: the plug-in into ~/.vst3, the LADSPA module into
#                                 ~/.ladspa, the programs into ~/.local/bin
#   ./install.sh --system         for everyone (as root): /usr/lib/vst3, /usr/lib/ladspa and /usr/local/bin
#   ./install.sh --uninstall      removes exactly what the install put there
#   ./install.sh --system --uninstall
#
# Installing again replaces the files. A list of what the install puts in
# place (and of the folders it creates) is written before anything else, so
# that --uninstall removes exactly those, even after a failed install. A file
# or link of the same name that is not on that list is never replaced.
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
  while IFS= read -r d; do
    rmdir "$d" 2>/dev/null || true
  done < "$dirs"
  rm -f "$dirs"
  echo "BREVONIX removed"
  if [ "$scope" = system ]; then
    echo "note: users who ran brevonix-mic keep ~/.config/pipewire/brevonix-microphone.conf (and ~/.config/systemd/user/brevonix-microphone.service); they point at a module that is gone and can be deleted"
  fi
}

if [ "$action" = uninstall ]; then
  uninstall
  exit 0
fi

for f in BREVONIX.vst3/Contents/x86_64-linux/BREVONIX.so bin/BREVONIX bin/brevonix-render \
         bin/libdf.so bin/libonnxruntime_bvx.so bin/brevonix-mic ladspa/brevonix_ladspa.so \
         ladspa/brevonix_ladspa/libdf.so \
         ladspa/brevonix_ladspa/brevonix_dfnet3.tar.gz; do
  [ -e "$here/$f" ] || fail "this folder is incomplete: $f is missing (unpack the whole archive again)"
done

programs="BREVONIX brevonix-render brevonix-mic"
libraries="libdf.so libonnxruntime_bvx.so"
# Everything the install puts in place, the copies being made included.
entries() {
  echo "tree $vst3_dir/BREVONIX.vst3"
  echo "tree $vst3_dir/.BREVONIX.vst3.installing"
  echo "file $ladspa_dir/brevonix_ladspa.so"
  echo "file $ladspa_dir/.brevonix_ladspa.so.installing"
  echo "tree $ladspa_dir/brevonix_ladspa"
  echo "tree $ladspa_dir/.brevonix_ladspa.installing"
  for f in $programs $libraries; do
    echo "file $lib_dir/$f"
    echo "file $lib_dir/$f.installing"
  done
  for f in $programs; do
    echo "file $bin_dir/$f"
    echo "file $bin_dir/.$f.installing"
  done
}
listed=""
[ -f "$manifest" ] && listed=$(sed -n 's/^\(file\|tree\) //p' "$manifest")
# A file or link that an earlier install did not put there is someone else's.
foreign=$(entries | sed 's/^[a-z]* //' | while IFS= read -r path; do
  if { [ -e "$path" ] || [ -L "$path" ]; } && ! printf '%s\n' "$listed" | grep -qxF -- "$path"; then
    echo "$path"
    break
  fi
done)
[ -z "$foreign" ] || fail "$foreign exists and was not installed by install.sh: move it away first (nothing was installed)"

# Folders that do not exist yet are created and remembered: uninstalling removes them when empty.
created=""
[ -f "$manifest" ] && created=$(sed -n 's/^dir //p' "$manifest")
note_new_folders() {
  d=$1
  while [ ! -d "$d" ]; do
    created="$created
$d"
    d=$(dirname "$d")
  done
}
for d in "$vst3_dir" "$ladspa_dir" "$bin_dir" "$lib_dir" "$state_dir"; do
  note_new_folders "$d"
done

# The list comes first, with what an earlier install listed: whatever fails
# later, --uninstall knows every file this install may leave.
mkdir -p "$state_dir" || fail "cannot create $state_dir"
{
  if [ -f "$manifest" ]; then grep -v '^dir ' "$manifest" || true; fi
  entries
  printf '%s\n' "$created" | sed -n 's/^\(.\)/dir \1/p'
} | awk '!seen[$0]++' > "$manifest.new" && mv -f "$manifest.new" "$manifest" || {
  rm -f "$manifest.new"
  fail "cannot write $manifest"
}
for d in "$vst3_dir" "$ladspa_dir" "$bin_dir" "$lib_dir"; do
  mkdir -p "$d" || fail "cannot create $d"
done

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
for f in $programs $libraries; do
  cp "$here/bin/$f" "$lib_dir/$f.installing" || fail "cannot copy $f into $lib_dir"
  mv -f "$lib_dir/$f.installing" "$lib_dir/$f"
done
chmod 755 "$lib_dir/BREVONIX" "$lib_dir/brevonix-render" "$lib_dir/brevonix-mic"
for f in $programs; do
  rm -f "$bin_dir/.$f.installing"
  ln -s "$lib_dir/$f" "$bin_dir/.$f.installing" || fail "cannot make a link in $bin_dir"
  mv -f "$bin_dir/.$f.installing" "$bin_dir/$f"
done

echo "BREVONIX installed: plug-in in $vst3_dir, LADSPA module in $ladspa_dir, programs in $bin_dir"
echo "For a denoised microphone in every app, run: brevonix-mic"
case ":${PATH:-}:" in
  *":$bin_dir:"*) ;;
  *) echo "note: $bin_dir is not on your PATH" ;;
esac
