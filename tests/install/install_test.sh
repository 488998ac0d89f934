#!/usr/bin/env bash
# The installed commands, run from / with nothing of the source or build
# tree around: `cmake --install` puts the commands, their manual pages and
# completion, the documents, the sample pictures and the desktop's files in
# place; the installed miravu shows a sample on a board, veldra saves the
# board's screen, and q0conv takes that screen back to the sample's exact
# bytes; the desktop entry opens a picture in the machine's window, and the
# thumbnailer entry, run as a file manager runs it, makes its thumbnails. A
# build without q0conv installs nothing of it.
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
share=$prefix/share
for c in "${commands[@]}"; do
    [[ -x $prefix/bin/$c ]] || fail "no $prefix/bin/$c"
    # Manual pages gzipped, as man finds them and Debian keeps them.
    page=$share/man/man1/$c.1.gz
    [[ -f $page ]] || fail "no manual page $page"
    if command -v groff >/dev/null; then
        out=$(zcat "$page" | groff -ww -z -man 2>&1) || fail "groff: $out"
        [[ -z $out ]] || fail "groff warns on $c.1: $out"
    fi
    if command -v mandoc >/dev/null; then
        out=$(zcat "$page" | mandoc -Tlint -W warning 2>&1) || fail "mandoc on $c.1: $out"
    fi
    # Bash completion where bash-completion looks for a command's own.
    file=$share/bash-completion/completions/$c
    [[ -f $file ]] || fail "no completion $file"
    bash -c 'source "$1" && complete -p "$2"' _ "$file" "$c" >/dev/null ||
        fail "$file does not complete $c"
done
if [[ ! $have_q0conv ]]; then
    for f in bin/q0conv lib/q0conv share/man/man1/q0conv.1.gz share/bash-completion/completions/q0conv \
             share/thumbnailers/q0conv.thumbnailer share/doc/q0conv; do
        [[ ! -e $prefix/$f ]] || fail "$f installed without q0conv"
    done
fi
doc=$share/doc/miravu
for f in README.md docs/monitor.md docs/keyboard.md docs/veldra.md docs/messages.md docs/desktop.md \
         samples/TESTCARD.Q0 samples/TESTCARD.FAL samples/PANORAMA.Q0 samples/TALL.Q0 \
         copyright changelog.gz; do
    [[ -f $doc/$f ]] || fail "no $doc/$f"
done

# The desktop: the entry that opens a .Q0 with miravu, valid and naming the
# installed command; the file type, which the MIME database (made here as a
# package's trigger makes it) gives a .Q0 in any letter case; the thumbnailer
# entry for that type, naming the installed q0conv.
entry=$share/applications/miravu.desktop
[[ -f $entry ]] || fail "no $entry"
[[ -f $share/icons/hicolor/scalable/apps/miravu.svg ]] || fail "no icon"
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
    [[ -z $out ]] || fail "desktop-file-validate: $out"
fi
key() { sed -n "s/^$2=//p" "$1"; }
[[ $(key "$entry" Exec) == "miravu %f" && -x $prefix/bin/miravu ]] || fail "Exec of $entry"
[[ $(key "$entry" MimeType) == *"image/x-miravu-q0;"* ]] || fail "MimeType of $entry"
types=$share/mime/packages/miravu.xml
[[ -f $types ]] || fail "no $types"
if command -v xmllint >/dev/null; then
    xmllint --noout "$types" || fail "$types is not well-formed"
fi
if command -v update-mime-database >/dev/null; then
    XDG_DATA_DIRS=$share:/usr/share update-mime-database "$share/mime" ||
        fail "update-mime-database refuses $types"
    grep -qx '50:image/x-miravu-q0:\*\.q0' "$share/mime/globs2" || fail "no *.q0 glob in the database"
    if command -v gio >/dev/null; then
        for name in PIC.Q0 pic.q0 Tall.Q0; do
            cp "$doc/samples/TESTCARD.Q0" "$prefix/$name"
            type=$(XDG_DATA_DIRS=$share:/usr/share XDG_DATA_HOME=$prefix/none \
                   gio info -a standard::content-type "$prefix/$name" | sed -n 's/.*content-type: //p')
            [[ $type == image/x-miravu-q0 ]] || fail "$name is of type '$type'"
            rm "$prefix/$name"
        done
    fi
fi
if [[ $have_q0conv ]]; then
    thumbnailer=$share/thumbnailers/q0conv.thumbnailer
    [[ -f $thumbnailer ]] || fail "no $thumbnailer"
    [[ $(head -n1 "$thumbnailer") == "[Thumbnailer Entry]" ]] || fail "$thumbnailer: no group"
    [[ $(key "$thumbnailer" TryExec) == q0conv ]] || fail "TryExec of $thumbnailer"
    [[ $(key "$thumbnailer" Exec) == "q0conv --thumbnail %s %i %o" ]] || fail "Exec of $thumbnailer"
    [[ $(key "$thumbnailer" MimeType) == "image/x-miravu-q0;" ]] || fail "MimeType of $thumbnailer"
fi

# A double click: the entry, run as a file manager runs it (gio launch, no
# terminal, nothing on standard input), opens the picture in the machine's
# window, whose keys the program takes; Esc ends it and leaves the picture
# on the board. Where the build has the window and an X server can be had.
probe=$build/tools/monitor_probe
if grep -qx 'MIRAVU_WITH_SDL2:BOOL=ON' "$build/CMakeCache.txt" &&
    grep -qx 'SDL2_FOUND:INTERNAL=1' "$build/CMakeCache.txt" && [[ -x $probe ]] &&
    command -v Xvfb >/dev/null && command -v gio >/dev/null; then
    Xvfb -displayfd 5 -nolisten tcp 5>"$prefix/display" 2>/dev/null &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$prefix"' EXIT
    for _ in $(seq 100); do [[ -s $prefix/display ]] && break; sleep 0.1; done
    [[ -s $prefix/display ]] || fail "Xvfb did not start"
    desktop() {
        env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$prefix" LANG=C.UTF-8 \
            DISPLAY=":$(cat "$prefix/display")" XDG_DATA_DIRS="$share:/usr/share" \
            VELDRA_BOARD="$prefix/desktop-board" VELDRA_TIMING=instant "$@"
    }
    # The picture named in lower case, with its extension, as a file
    # manager names it.
    mkdir "$prefix/pictures"
    cp "$doc/samples/TESTCARD.Q0" "$prefix/pictures/testcard.q0"
    cp "$doc/samples/TESTCARD.FAL" "$prefix/pictures/testcard.fal"
    (cd / && desktop gio launch "$entry" "$prefix/pictures/testcard.q0" </dev/null >/dev/null 2>&1) ||
        fail "gio launch $entry failed"
    desktop "$probe" title MIRAVU 10000 >/dev/null || fail "no window after a double click"
    # Esc again until it ends: a key typed while the picture still loads
    # is flushed by the program before its view begins, as on the PC-98.
    for _ in $(seq 40); do
        pgrep -f "$prefix/pictures/testcard.q0" >/dev/null || break
        desktop "$probe" key MIRAVU Escape tap >/dev/null 2>&1 || true
        sleep 0.25
    done
    pgrep -f "$prefix/pictures/testcard.q0" >/dev/null && fail "miravu did not end on Esc"
    desktop veldra snapshot "$prefix/desktop.png" || fail "veldra snapshot"
    if [[ $have_q0conv ]]; then
        desktop q0conv "$prefix/desktop.png" "$prefix/DESKTOP.Q0" || fail "q0conv"
        cmp -s "$prefix/DESKTOP.Q0" "$doc/samples/TESTCARD.Q0" ||
            fail "the board does not show the picture opened from the desktop"
    fi
fi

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
    # The thumbnailer as a file manager runs it: its Exec line cut into
    # words, then %s, %i and %o replaced in each, on a picture whose name has
    # a blank, in lower case with its header beside it: a PNG whose longer
    # side is the size asked for, never more than the picture's own.
    read -r -a exec_words <<<"$(key "$thumbnailer" Exec)"
    mkdir "$prefix/my pictures"
    cp "$doc/samples/TALL.Q0" "$prefix/my pictures/tall one.q0"
    cp "$doc/samples/TALL.FAL" "$prefix/my pictures/tall one.fal"
    read -r width height < <(tr -d '\r' <"$doc/samples/TALL.FAL" | sed -n 2p)
    for size in 128 256 4096; do
        words=()
        for w in "${exec_words[@]}"; do
            w=${w//%s/$size}
            w=${w//%i/$prefix/my pictures/tall one.q0}
            words+=("${w//%o/$prefix/thumbnail.png}")
        done
        rm -f "$prefix/thumbnail.png"
        (cd / && run "${words[@]}") || fail "the thumbnailer at $size exited $?"
        got=$(file -b "$prefix/thumbnail.png")
        [[ $got =~ ^PNG\ image\ data,\ ([0-9]+)\ x\ ([0-9]+) ]] || fail "no PNG at $size: $got"
        long=$size
        ((long > height)) && long=$height
        short=$(((long * width + height / 2) / height))
        ((BASH_REMATCH[2] == long && BASH_REMATCH[1] >= short - 1 && BASH_REMATCH[1] <= short + 1)) ||
            fail "thumbnail at $size: $got (picture ${width}x$height)"
    done
fi
echo "install_test: ${commands[*]} installed and working from /"
