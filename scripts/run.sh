#!/usr/bin/env bash
# Builds the optimised programs and runs qxenc headless on its embedded
# default (a temporary installation with the in-process driver) until
# Ctrl-C. Extra arguments go to qxenc.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qxenc
# Port 259 needs root; any free port otherwise.
if [ "$(id -u)" -ne 0 ]; then export QXENC_RDP_PORT="${QXENC_RDP_PORT:-0}"; fi
exec "$build/qxenc" "$@"
