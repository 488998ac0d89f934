#!/usr/bin/env bash
# Make the monitor's screenshots for docs/monitor.md: the test card in
# `veldra monitor`'s window on a private Xvfb (monitor-window.png), and in
# `veldra monitor --terminal` in a 120 x 40 tmux pane (monitor-terminal.png).
#   docs/make-screenshots.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for tool in Xvfb tmux python3; do
    command -v "$tool" >/dev/null || { echo "make-screenshots: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
xvfb=""
cleanup() {
    [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
    tmux -L miravu-shots kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export VELDRA_BOARD=$work/board
PC98_MONITOR=none VELDRA_TIMING=instant "$build/viewer/miravu" -w0 "$build/samples/TESTCARD" \
    </dev/null >/dev/null

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 10 number <&3
export DISPLAY=:$number
"$build/tools/veldra" monitor &
watcher=$!
"$build/tools/monitor_probe" grab "VELDRA running" docs/monitor-window.png 10000
"$build/tools/monitor_probe" close "veldra monitor"
wait "$watcher"

tmux -L miravu-shots new-session -d -x 120 -y 40 \
    "env VELDRA_BOARD=$VELDRA_BOARD TERM=xterm-256color $build/tools/veldra monitor --terminal"
sleep 1.5
tmux -L miravu-shots capture-pane -p -e > "$work/pane.txt"
python3 docs/ansi_png.py "$work/pane.txt" docs/monitor-terminal.png 120 40
echo "make-screenshots: docs/monitor-window.png docs/monitor-terminal.png" >&2
