#!/usr/bin/env bash
# The installed commands, run from / with nothing of the source or build
# tree around: `cmake --install` puts the commands, the manual pages, the
# documents and the sample pictures in place; the installed miravu shows a
# sample on a board, veldra saves the board's screen, and q0conv takes that
# screen back to the sample's exact bytes.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
have_q0conv=
[[ -e $build/tools/q0conv ]] && have_q0conv=1
commands=(miravu veldra ${have_q0conv:+q0conv})
for c in "${commands[@]}"; do
    [[ -x $prefix/bin/$c ]] || fail "no $prefix/bin/$c"
    page=$prefix/share/man/man1/$c.1
    [[ -f $page ]] || fail "no manual page $page"
    if command -v groff >/dev/null; then
        out=$(groff -ww -z -man "$page" 2>&1) || fail "groff: $out"
        [[ -z $out ]] || fail "groff warns on $c.1: $out"
    fi
done
# Bash completion where bash-completion looks for a command's own, each
# defining its command's completion.
for c in "${commands[@]}"; do
    file=$prefix/share/bash-completion/completions/$c
    [[ -f $file ]] || fail "no completion $file"
    bash -c 'source "$1" && complete -p "$2"' _ "$file" "$c" >/dev/null ||
        fail "$file does not complete $c"
done
doc=$prefix/share/doc/miravu
for f in README.md docs/monitor.md docs/keyboard.md docs/veldra.md docs/messages.md \
         samples/TESTCARD.Q0 samples/TESTCARD.FAL samples/PANORAMA.Q0 samples/TALL.Q0; do
    [[ -f $doc/$f ]] || fail "no $doc/$f"
done

cd /
# Only what a user's shell would have: no build tree on any path.
run() {
    env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$prefix" LANG=C.UTF-8 \
        VELDRA_BOARD="$prefix/board" PC98_MONITOR=none "$@"
}
run veldra --version | grep -q '^veldra (MIRAVU) [0-9]' || fail "veldra --version"
run veldra --help | grep -q 'snapshot' || fail "veldra --help"
run miravu -w0 "$doc/samples/TESTCARD" >/dev/null || fail "miravu -w0 exited $?"
run veldra snapshot "$prefix/screen.png" || fail "veldra snapshot"
if [[ $have_q0conv ]]; then
    run q0conv --version | grep -q '^q0conv (MIRAVU) [0-9]' || fail "q0conv --version"
    run q0conv "$prefix/screen.png" "$prefix/SCREEN.Q0" || fail "q0conv"
    cmp "$prefix/SCREEN.Q0" "$doc/samples/TESTCARD.Q0" || fail "the board's screen is not the test card"
    cmp "$prefix/SCREEN.FAL" "$doc/samples/TESTCARD.FAL" || fail "the header differs"
fi
echo "install_test: ${commands[*]} installed and working from /"
