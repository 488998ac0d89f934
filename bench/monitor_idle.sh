#!/usr/bin/env bash
# What an idle monitor costs: processor time used over 10 seconds by a
# monitor whose board shows a still picture.
#   bench/monitor_idle.sh [BUILD_DIR] [SECONDS]
# Measures `veldra monitor` in a window (on the X server in DISPLAY, or on a
# private Xvfb), `veldra monitor --terminal` on a pseudo-terminal, and miravu
# waiting for keys with its window and with its terminal monitor.
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
veldra=$build/tools/veldra
miravu=$build/viewer/miravu
sample=$build/samples/TESTCARD
for f in "$veldra" "$miravu" "$sample.Q0"; do
    [[ -e $f ]] || { echo "monitor_idle: $f is missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
export VELDRA_BOARD=$work/board

# A still picture on the board.
PC98_MONITOR=none VELDRA_TIMING=instant "$miravu" -w0 "$sample" </dev/null >/dev/null

if [[ -z ${DISPLAY:-} ]] && command -v Xvfb >/dev/null; then
    exec 3<> <(:)
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    read -r -t 10 number <&3 || true
    export DISPLAY=:$number
fi

# CPU seconds (user + system) of a process so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }

measure() { # NAME PID
    sleep 1 # start-up is not idling
    local a b
    a=$(cpu "$2")
    sleep "$seconds"
    b=$(cpu "$2")
    awk -v n="$1" -v a="$a" -v b="$b" -v s="$seconds" \
        'BEGIN { printf "%-40s %6.3f s CPU in %d s (%.2f%%)\n", n, b - a, s, 100 * (b - a) / s }'
}

# A command on a pseudo-terminal of 120 x 40, typed nothing; its own pid.
mkfifo "$work/keys"
exec 4<>"$work/keys"
on_pty() {
    script -qfec "stty cols 120 rows 40; exec $*" /dev/null >/dev/null <&4 &
    local s=$!
    pids+=("$s")
    local child=""
    for _ in $(seq 50); do
        child=$(pgrep -P "$s" | head -1 || true)
        [[ -n $child ]] && break
        sleep 0.1
    done
    echo "$child"
}

if [[ -n ${DISPLAY:-} ]]; then
    "$veldra" monitor </dev/null >/dev/null 2>&1 &
    pids+=($!)
    measure "veldra monitor (window)" $!
    kill "$!" 2>/dev/null || true

    PC98_MONITOR=window "$miravu" "$sample" </dev/null >/dev/null 2>&1 &
    pids+=($!)
    measure "miravu waiting, window" $!
    kill "$!" 2>/dev/null || true
    sleep 0.5
else
    echo "monitor_idle: no X server: the window is not measured" >&2
fi

pid=$(on_pty "TERM=xterm-256color $veldra monitor --terminal")
measure "veldra monitor --terminal" "$pid"
kill "$pid" 2>/dev/null || true

PC98_MONITOR=none VELDRA_TIMING=instant "$miravu" -w0 "$sample" </dev/null >/dev/null
pid=$(on_pty "TERM=xterm-256color PC98_MONITOR=terminal $miravu $sample")
measure "miravu waiting, terminal monitor" "$pid"
kill "$pid" 2>/dev/null || true
