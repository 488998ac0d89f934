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
source "$(dirname "$0")/monitor_common.sh"
need_built monitor_idle "$veldra" "$miravu" "$sample.Q0"

# A still picture on the board.
PC98_MONITOR=none VELDRA_TIMING=instant "$miravu" -w0 "$sample" </dev/null >/dev/null

start_x_server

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

on_pty "TERM=xterm-256color $veldra monitor --terminal"
pid=$pty_pid
measure "veldra monitor --terminal" "$pid"
kill "$pid" 2>/dev/null || true

PC98_MONITOR=none VELDRA_TIMING=instant "$miravu" -w0 "$sample" </dev/null >/dev/null
on_pty "TERM=xterm-256color PC98_MONITOR=terminal $miravu $sample"
pid=$pty_pid
measure "miravu waiting, terminal monitor" "$pid"
kill "$pid" 2>/dev/null || true
