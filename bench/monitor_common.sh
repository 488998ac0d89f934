# Shared by the monitor benchmarks (sourced): a scratch directory with its own
# board, processes to end on exit, an X server when none is given, and the
# programs on a pseudo-terminal.

# Every file named must exist (the build must have been made).
need_built() { # NAME FILE...
    local name=$1 f
    shift
    for f in "$@"; do
        [[ -e $f ]] || { echo "$name: $f is missing (build first)" >&2; exit 1; }
    done
}

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
export VELDRA_BOARD=$work/board

# A private Xvfb when there is no display (and Xvfb is installed).
start_x_server() {
    if [[ -z ${DISPLAY:-} ]] && command -v Xvfb >/dev/null; then
        exec 3<> <(:)
        Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
        pids+=($!)
        read -r -t 10 number <&3 || true
        export DISPLAY=:$number
    fi
}

# A command on a pseudo-terminal of 120 x 40, typed nothing; its pid in
# pty_pid (not printed: the command must not run in a subshell).
mkfifo "$work/keys"
exec 4<>"$work/keys"
on_pty() {
    script -qfec "stty cols 120 rows 40; exec env $*" /dev/null >/dev/null <&4 &
    local s=$!
    pids+=("$s")
    local child=""
    for _ in $(seq 50); do
        child=$(pgrep -P "$s" | head -1 || true)
        [[ -n $child ]] && break
        sleep 0.1
    done
    pty_pid=$child
}
