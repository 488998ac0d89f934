#!/usr/bin/env bash
# Build the fuzz targets (fuzz/NAME_fuzz.cpp: CMake targets of a clang build
# with MIRAVU_FUZZ=ON, libFuzzer with the address and undefined-behaviour
# sanitizers) and run each of them for a while.
#   bash fuzz/run.sh [SECONDS] [NAME...]
# SECONDS (default 30) is each target's time; FUZZ_JOBS targets (default 2)
# run at once, so `bash fuzz/run.sh 30` fuzzes for about 8 x 30 / 2 = 120 s.
# NAMEs (key_script, settings, ...) pick targets; default all.
# Each target keeps its corpus in BUILD/corpus/NAME between runs, and starts
# from the committed seeds in fuzz/seeds/NAME (and fuzz/NAME.dict when there
# is one). A longer run: fuzz/README.md.
# Exits non-zero when a target finds a crash, naming the input that causes
# it, or runs fewer than FUZZ_MIN_RATE inputs a second (default 1000; from
# libFuzzer's final stats: executed units over its processor time), too
# few to find much; skips (exit 0) with a message when clang or its fuzzer
# runtime is missing. Environment: CLANGXX/CLANG (the compilers),
# MIRAVU_FUZZ_DIR (the build directory, default build-fuzz), FUZZ_JOBS,
# FUZZ_MIN_RATE.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
cxx=${CLANGXX:-clang++}
cc=${CLANG:-clang}
out=$(realpath -m "${MIRAVU_FUZZ_DIR:-build-fuzz}")
jobs=${FUZZ_JOBS:-2}
min_rate=${FUZZ_MIN_RATE:-1000}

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

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DMIRAVU_FUZZ=ON -DBUILD_TESTING=OFF >"$out/configure.log" ||
    { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out" --target fuzz_targets

if (($# > 0)); then
    names=("$@")
else
    # Every target; one whose library this host lacks (q0conv without
    # libvips) is not built, and is skipped with a note.
    names=()
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        if [[ ! -x $out/fuzz/$name ]]; then
            echo "fuzz: ${name%_fuzz}: skipped: not built here (its library is missing)" >&2
            continue
        fi
        names+=("${name%_fuzz}")
    done
fi

# One target: its log in BUILD/logs/NAME.log, its crash inputs as
# BUILD/crashes/NAME-*; its status in BUILD/logs/NAME.status.
run_one() {
    local name=$1 seeds=() dict=()
    mkdir -p "$out/corpus/$name" "$out/crashes" "$out/logs"
    [[ -d fuzz/seeds/$name ]] && seeds=("fuzz/seeds/$name")
    [[ -f fuzz/$name.dict ]] && dict=("-dict=fuzz/$name.dict")
    local status=0
    "$out/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
        -artifact_prefix="$out/crashes/$name-" -print_final_stats=1 "${dict[@]}" \
        "$out/corpus/$name" "${seeds[@]}" >"$out/logs/$name.log" 2>&1 || status=$?
    echo "$status" >"$out/logs/$name.status"
    # The target's processor time (this subshell's one child: user and
    # system, in whole milliseconds), which the host's other work does not
    # stretch as it does the time on the clock.
    times >"$out/logs/$name.times" # (a builtin: in a pipeline it would time a subshell)
    tail -n 1 "$out/logs/$name.times" | awk '{
        split($0, t, " "); ms = 0
        for (i = 1; i <= 2; i++) { m = t[i]; sub(/m.*/, "", m); s = t[i]; sub(/^[0-9]*m/, "", s); sub(/s$/, "", s); ms += (m * 60 + s) * 1000 }
        printf "%d\n", ms }' >"$out/logs/$name.cpu_ms"
}

echo "fuzz: ${#names[@]} targets, ${seconds}s each, $jobs at a time" >&2
running=0
for name in "${names[@]}"; do
    if [[ ! -x $out/fuzz/${name}_fuzz ]]; then
        echo "fuzz: no target '$name'" >&2
        exit 2
    fi
    rm -f "$out/logs/$name.status"
    run_one "$name" &
    if ((++running >= jobs)); then
        wait -n || true
        ((running--))
    fi
done
wait

failed=0
for name in "${names[@]}"; do
    status=$(cat "$out/logs/$name.status" 2>/dev/null || echo 1)
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$' || true)
    # The run's own length: libFuzzer's "Done N runs in S second(s)", else
    # the time it was given.
    took=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$out/logs/$name.log" | grep -o '[0-9]* second' |
        grep -o '[0-9]*' | tail -n 1 || true)
    took=${took:-$seconds}
    ((took > 0)) || took=1
    # The rate over the target's processor time where it is known (a loaded
    # host leaves the fuzzer less of the clock, not less of its speed).
    cpu_ms=$(cat "$out/logs/$name.cpu_ms" 2>/dev/null || true)
    if [[ $cpu_ms =~ ^[0-9]+$ ]] && ((cpu_ms > 0)); then
        rate=$((${runs:-0} * 1000 / cpu_ms))
        took="$((cpu_ms / 1000)).$(printf '%03d' $((cpu_ms % 1000)))s of processor time"
    else
        rate=$((${runs:-0} / took))
        took="${took}s"
    fi
    if [[ $status == 0 ]]; then
        if ((rate < min_rate)); then
            failed=1
            echo "fuzz: $name: too slow: ${runs:-0} runs in $took, $rate a second (at least $min_rate wanted)" >&2
            continue
        fi
        echo "fuzz: $name: no crash (${runs:-?} runs, $rate a second)" >&2
        continue
    fi
    failed=1
    tail -n 60 "$out/logs/$name.log" >&2
    input=$(grep -o 'Test unit written to .*' "$out/logs/$name.log" | sed 's/^Test unit written to //' | tail -n 1)
    echo "fuzz: $name: FAILED (status $status); log $out/logs/$name.log" >&2
    [[ -n $input ]] && echo "fuzz: $name: reproduce with: $out/fuzz/${name}_fuzz $input" >&2
done
exit "$failed"
