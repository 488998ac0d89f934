#!/usr/bin/env bash
# Builds the page (the preset web) for the page's tests; skipped (77)
# where Debian's emscripten is not installed (./setup.sh --web).
set -euo pipefail
cd "$1"
if ! command -v emcc >/dev/null; then
    echo "skipped: no emscripten here (./setup.sh --web or ./setup.sh --build --tests installs it)"
    exit 77
fi
cmake --preset web >/dev/null
cmake --build --preset web
