#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
#   scripts/test.sh            release builds in build/ and build-win/ (Windows), the
#                              packages in dist/, every test
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/ (threaded tests)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}

"$here/scripts/setup.sh"

case "$mode" in
  "")
    "$here/scripts/build.sh" "$here/build"
    # The Windows build is checked from the Linux build's tests, under wine64.
    "$here/scripts/build-windows.sh" "$here/build-win"
    # The release packages in dist/, installed by the packaging tests.
    "$here/scripts/package.sh" "$here/build" "$here/build-win"
    cd "$here/build"
    ;;
  --asan)
    "$here/scripts/build.sh" "$here/build-asan" -DBREVONIX_SANITIZE=ON
    cd "$here/build-asan"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    "$here/scripts/build.sh" "$here/build-tsan" -DBREVONIX_TSAN=ON
    cd "$here/build-tsan"
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp
    ;;
  *) echo "usage: scripts/test.sh [--asan|--tsan]" >&2; exit 2 ;;
esac

# Tests that open windows get a virtual display.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j"$(nproc)" ${BREVONIX_CTEST_ARGS:-}
