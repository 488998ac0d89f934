#!/usr/bin/env bash
# Build MIRAVU and run its whole test suite.
#   ./run-tests.sh              the normal build
#   ./run-tests.sh --sanitize   the address and undefined-behaviour sanitizer build
# Installs what the tests need besides what building needs (./setup.sh --tests).
set -euo pipefail
cd "$(dirname "$0")"
preset=default
[[ "${1:-}" == "--sanitize" ]] && preset=sanitize
MIRAVU_PRESET=$preset ./setup.sh --build --tests
ctest --preset "$preset" -j "$(nproc)"
