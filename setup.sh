#!/usr/bin/env bash
# Set up MIRAVU on this machine and show the test card.
#   ./setup.sh                  install what building and running need, build,
#                               show the test card
#   ./setup.sh --build          the same, without showing the card
#   ./setup.sh --build --tests  also install what the test suite needs (the
#                               test command, ./run-tests.sh, runs this; the
#                               page's tests build the page themselves)
#   ./setup.sh --web            install emscripten and build the page, in
#                               build-web/web/ (miravu.html; docs/web.md)
set -euo pipefail
cd "$(dirname "$0")"

build_only=0 tests=0 web=0
for arg in "$@"; do
    case $arg in
    --build) build_only=1 ;;
    --tests) tests=1 ;;
    --web) web=1 ;;
    *)
        echo "usage: ./setup.sh [--build [--tests]] | --web" >&2
        exit 2
        ;;
    esac
done

# What building and running the viewer, veldra and q0conv need: the compiler
# and build tools, and the libraries of the window (SDL2), the terminal's
# graphics (libchafa) and the converter (libvips).
PACKAGES=(cmake ninja-build g++ pkg-config libpng-dev libsdl2-dev libx11-dev libchafa-dev
          libvips-dev libtiff-dev)
# What the test suite needs besides: GoogleTest and Google Benchmark, clang
# with the default version's sanitizer and fuzzer runtimes, clang-format, an
# X server and a window manager for the window's tests, tmux for the
# terminal's, and the tools that check the manual pages, the completion, the
# desktop files and the Debian packages.
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libvips-tools clang libclang-rt-dev
               clang-format xvfb xauth openbox tmux groff-base mandoc bash-completion
               desktop-file-utils shared-mime-info libxml2-utils dpkg-dev lintian
               libglib2.0-bin emscripten chromium)
((tests)) && PACKAGES+=("${TEST_PACKAGES[@]}")
# The page: Debian's emscripten (its own clang, binaryen and libraries).
WEB_PACKAGES=(cmake ninja-build emscripten)
((web)) && PACKAGES=("${WEB_PACKAGES[@]}")

# apt-get, waiting up to five minutes for a lock that another package
# manager (an unattended upgrade, say) holds: dpkg's lock through apt's own
# timeout, the package lists' lock by trying again.
apt_get() {
    local err status deadline=$((SECONDS + 300))
    err=$(mktemp)
    while true; do
        status=0
        apt-get -o DPkg::Lock::Timeout=300 "$@" 2> >(tee "$err" >&2) || status=$?
        wait # for tee
        if ((status != 0)) && grep -q "Could not get lock\|Unable to lock" "$err" &&
            ((SECONDS < deadline)); then
            echo "setup: waiting for another package manager to finish" >&2
            sleep 5
            continue
        fi
        rm -f "$err"
        return "$status"
    done
}

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -eq 0 ]]; then
        echo "setup: installing ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt_get update -qq
        apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "setup: these Debian packages are missing; install them with" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

if ((web)); then
    # Debian's emcc runs its JavaScript steps with the node it finds; one
    # that is not Debian's needs to be told where Debian keeps its modules
    # (the preset says so).
    cmake --preset web >/dev/null
    cmake --build --preset web
    echo "setup: the page is build-web/web/miravu.html (one file; open it in a browser)," \
        "and index.html with miravu.js and miravu.wasm for a web server" >&2
    exit 0
fi

preset=default
[[ "${MIRAVU_PRESET:-}" ]] && preset=$MIRAVU_PRESET
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

((build_only)) && exit 0

bin=build/viewer/miravu
sample=build/samples/TESTCARD
if [[ -x "$bin" && -e "$sample.Q0" ]]; then
    # The machine shows the board in a window when there is a display, else
    # in the terminal when it runs in one (PC98_MONITOR=auto).
    if [[ "${PC98_MONITOR:-auto}" != none &&
          ( -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${SDL_VIDEODRIVER:-}" || ( -t 0 && -t 1 ) ) ]]; then
        echo "setup: showing the test card ($sample.Q0); SPACE or ESC ends" >&2
        exec "$bin" "$sample"
    fi
    # Nothing to show it on: load it onto the board and save the board's screen.
    "$bin" -w0 "$sample" >/dev/null
    build/tools/veldra snapshot "$sample.png"
    echo "setup: no monitor here; the test card is on the board, its screen saved as $sample.png" >&2
    exit 0
fi
echo "setup: built in build/" >&2
