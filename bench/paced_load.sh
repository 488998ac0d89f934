#!/usr/bin/env bash
# What a paced load costs the host: a 640 x 2000 picture loaded with
# VELDRA_TIMING=retrace (one retrace, about 17.7 ms, per display change: the
# real board's pace of about 56 rows a second), with no monitor, with the
# terminal monitor on a pseudo-terminal, and in a window; and the same in a
# window with F12 (fast-forward) pressed a second into the load.
#   bench/paced_load.sh [BUILD_DIR]
# Prints each run's real time, its processor time (user + system) and the
# share of one core that is.
set -euo pipefail
build=${1:-build}
miravu=$build/viewer/miravu
probe=$build/tools/monitor_probe
sample=$build/samples/TALL
source "$(dirname "$0")/monitor_common.sh"
need_built paced_load "$miravu" "$sample.Q0"
export VELDRA_TIMING=retrace PC98_KEYS=ESC LC_ALL=C

report() { # NAME PID START_NS
    local name=$1 pid=$2 start=$3 hz ticks=0
    hz=$(getconf CLK_TCK)
    # The process's own times, read just before it is reaped.
    while kill -0 "$pid" 2>/dev/null; do
        ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo "$ticks")
        [[ $(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) == Z ]] && break
        sleep 0.05
    done
    local end
    end=$(date +%s%N)
    wait "$pid" 2>/dev/null || true
    awk -v n="$name" -v t="$ticks" -v hz="$hz" -v s="$start" -v e="$end" 'BEGIN {
        real = (e - s) / 1e9; cpu = t / hz
        printf "%-36s %6.2f s real %6.2f s CPU %6.1f%% of a core\n", n, real, cpu, 100 * cpu / real }'
}

start=$(date +%s%N)
PC98_MONITOR=none "$miravu" "$sample" </dev/null >/dev/null &
report "no monitor" $! "$start"

start=$(date +%s%N)
on_pty "TERM=xterm-256color PC98_MONITOR=terminal $miravu $sample"
child=$pty_pid
report "terminal monitor (120 x 40)" "$child" "$start"

start_x_server
if [[ -n ${DISPLAY:-} ]]; then
    start=$(date +%s%N)
    PC98_MONITOR=window "$miravu" "$sample" </dev/null >/dev/null 2>&1 &
    report "window" $! "$start"
    if [[ -x $probe ]]; then
        start=$(date +%s%N)
        PC98_MONITOR=window "$miravu" "$sample" </dev/null >/dev/null 2>&1 &
        pid=$!
        # The title names the picture alone once the board shows it.
        "$probe" title "=$sample - MIRAVU" 10000 >/dev/null
        sleep 1
        "$probe" key MIRAVU F12 tap
        report "window, F12 after a second" "$pid" "$start"
    fi
else
    echo "paced_load: no X server: the window is not measured" >&2
fi
