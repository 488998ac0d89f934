#!/usr/bin/env bash
# Build the VELDRA board's fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) and run it for a while.
#   bash fuzz/run.sh [SECONDS]     default 30
# Exits non-zero when the fuzzer finds a crash; skips (exit 0) with a message
# when clang or its fuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cxx=${CLANGXX:-clang++}
out=${MIRAVU_FUZZ_DIR:-build-fuzz}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: skipped: $cxx not found" >&2
    exit 0
fi
mkdir -p "$out"
probe="$out/probe.cpp"
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe"
if ! "$cxx" -std=c++20 -fsanitize=fuzzer "$probe" -o "$out/probe" >/dev/null 2>&1; then
    echo "fuzz: skipped: clang's fuzzer runtime is missing (libclang-rt-dev)" >&2
    exit 0
fi

sources=(fuzz/board_fuzz.cpp machine/veldra/board_device.cpp machine/veldra/render.cpp
         machine/veldra/state_file.cpp machine/ports.cpp machine/trace.cpp)
"$cxx" -std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer "${sources[@]}" -o "$out/board_fuzz"

mkdir -p "$out/corpus"
echo "fuzz: running the board's port fuzzer for ${seconds}s" >&2
"$out/board_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/fuzz.log" || {
    status=$?
    tail -n 60 "$out/fuzz.log" >&2
    echo "fuzz: the board fuzzer failed (status $status); inputs in $out/" >&2
    exit "$status"
}
tail -n 12 "$out/fuzz.log" >&2
echo "fuzz: no crash" >&2
