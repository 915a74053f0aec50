#!/usr/bin/env bash
# Fetch .deb files or source tarballs from another Debian suite without touching
# the machine's own apt state. The private configuration is derived from the
# machine's own sources file, with only the Suites (and Types) line changed.
#   apt-suite.sh CACHE SUITE download PKG...
#   apt-suite.sh CACHE SUITE source PKG...
set -euo pipefail
cache=$1 suite=$2 action=$3; shift 3
types="deb"
[ "$action" = source ] && types="deb-src"
# One apt state per suite and type: an update for one type drops the lists of the other.
root="$cache/apt-$suite-$types"
mkdir -p "$root/lists/partial" "$root/archives/partial" "$root/sources.list.d" "$root/preferences.d"
src=/etc/apt/sources.list.d/debian.sources
# Keep only the main archive stanza (the one without "-security" in its suites).
awk -v suite="$suite" -v types="$types" '
  BEGIN { RS=""; ORS="\n\n" }
  $0 !~ /Suites:[^\n]*-security/ {
    out=""; n=split($0, lines, "\n")
    for (i=1;i<=n;i++) {
      if (lines[i] ~ /^Suites:/) lines[i]="Suites: " suite
      else if (lines[i] ~ /^Types:/) lines[i]="Types: " types
      out = out lines[i] "\n"
    }
    printf "%s\n", out
  }' "$src" > "$root/sources.list.d/private.sources"
cat > "$root/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$root/sources.list.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$root/preferences.d";
Dir::State::Lists "$root/lists";
Dir::State::status "/dev/null";
Dir::Cache "$root";
Dir::Cache::archives "$root/archives";
APT::Get::AllowUnauthenticated "false";
CONF
export APT_CONFIG="$root/apt.conf"
stamp="$root/lists/.updated-$types"
if [ ! -f "$stamp" ]; then
  apt-get -q update >/dev/null
  touch "$stamp"
fi
mkdir -p "$cache/debs"
cd "$cache/debs"
case "$action" in
  download) apt-get -q download "$@" ;;
  source) apt-get -q source --download-only "$@" || true ;;
  *) echo "unknown action $action" >&2; exit 2 ;;
esac
