#!/usr/bin/env bash
# Rewrites the screen tests' golden pictures from the current renderer. Look
# at the new pictures (tests/ui/golden/*.png) before committing them.
set -euo pipefail
build=${1:-build/test}
cmake --build "$build" --target test_ui -j 6
QX_UI_WRITE_GOLDEN=1 ASAN_OPTIONS=detect_leaks=0 "$build/test_ui"
git status --short tests/ui/golden
