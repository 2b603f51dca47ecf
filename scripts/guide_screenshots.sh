#!/usr/bin/env bash
# Takes the user guide's screenshots afresh (scripts/guide_screenshots.mjs) into data/guide and shrinks
# them with pngquant. Needs a test build's headless program (build/asan by default), chromium and
# pngquant (scripts/bootstrap.sh installs them); runs in a network namespace with only loopback.
# Usage: scripts/guide_screenshots.sh [path to quorrel-headless of a test build]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
headless=${1:-$root/build/asan/bin/quorrel-headless}
out=$root/data/guide
QRL_HEADLESS_BIN=$headless /bin/sh "$root/tests/ui/isolated.sh" node "$root/scripts/guide_screenshots.mjs" "$out"
# 64 colours hold the window's flat dark surfaces and text without visible banding.
pngquant --force --skip-if-larger --strip --speed 1 --quality 60-90 --ext .png 64 "$out"/*.png
ls -l "$out"/*.png
