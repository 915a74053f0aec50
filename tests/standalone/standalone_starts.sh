#!/usr/bin/env bash
# Starts the standalone app under its own Xvfb, checks that it is still
# running after a few seconds (no crash, no early exit), then closes it.
set -u
app=$1
log=$(mktemp)
home=$(mktemp -d)
trap 'rm -rf "$log" "$home"' EXIT

HOME=$home timeout -s TERM 6 xvfb-run -a -s "-screen 0 1280x1024x24" "$app" >"$log" 2>&1
status=$?
if [ "$status" -ne 124 ]; then
  echo "the standalone app ended early with status $status"
  cat "$log"
  exit 1
fi
if grep -Ei "segmentation|assert|abort|terminate called|BadAtom|X Error" "$log"; then
  echo "the standalone app reported an error"
  exit 1
fi
echo "standalone app ran for 6 s"
