#!/usr/bin/env bash
# The Debian packages: `cpack -G DEB` in the build directory makes miravu
# and (where q0conv is built) q0conv, both clean under lintian (no error, no
# warning). With --install (as root, where miravu is not installed already),
# `apt-get install ./miravu_*.deb` alone gives a working viewer: the
# installed miravu loads a sample onto a board of its own, veldra finds the
# board running, the packages' triggers make the file type and the entry
# known, and the package is removed again.
#   package_test.sh BUILD_DIR [--install]
set -euo pipefail
build=$(cd "$1" && pwd)
install=${2:-}
fail() { echo "package_test: $*" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
log=$out/log
(cd "$build" && cpack -G DEB -B "$out") >"$log" 2>&1 || { cat "$log" >&2; fail "cpack failed"; }
shopt -s nullglob
viewer=("$out"/miravu_*.deb)
converter=("$out"/q0conv_*.deb)
((${#viewer[@]} == 1)) || fail "no miravu package"
[[ -e $build/tools/q0conv ]] && { ((${#converter[@]} == 1)) || fail "no q0conv package"; }

# The viewer's package does not need the converter's libraries.
depends=$(dpkg-deb -f "${viewer[0]}" Depends)
[[ $depends != *vips* ]] || fail "miravu depends on libvips: $depends"
dpkg-deb -c "${viewer[0]}" | grep -q '/usr/bin/q0conv$' && fail "q0conv in the miravu package"

lintian --allow-root --fail-on error,warning "${viewer[@]}" "${converter[@]}" ||
    fail "lintian finds errors or warnings"

if [[ $install == --install ]]; then
    [[ $(id -u) -eq 0 ]] || fail "--install needs root"
    if dpkg-query -W -f='${Status}' miravu 2>/dev/null | grep -q 'ok installed'; then
        fail "miravu is installed already; not replaced"
    fi
    trap 'apt-get purge -y -qq miravu >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${viewer[0]}" >"$log" 2>&1 ||
        { cat "$log" >&2; fail "apt-get install ${viewer[0]##*/} failed"; }
    cd /
    board=$out/board
    env -i PATH=/usr/bin:/bin HOME="$out" LANG=C.UTF-8 VELDRA_BOARD="$board" PC98_MONITOR=none \
        /usr/bin/miravu -w0 /usr/share/doc/miravu/samples/TESTCARD >/dev/null ||
        fail "the installed miravu -w0 exited $?"
    env -i PATH=/usr/bin:/bin VELDRA_BOARD="$board" /usr/bin/veldra status | grep -qx 'mode: running' ||
        fail "the board is not running after miravu -w0"
    # No maintainer scripts: shared-mime-info's and desktop-file-utils'
    # triggers have made the file type and the entry known.
    if command -v update-mime-database >/dev/null; then
        grep -qx '50:image/x-miravu-q0:\*\.q0' /usr/share/mime/globs2 ||
            fail "the MIME database does not know .q0 after the install"
    fi
    if command -v update-desktop-database >/dev/null; then
        grep -q '^image/x-miravu-q0=.*miravu.desktop' /usr/share/applications/mimeinfo.cache ||
            fail "the desktop database does not open .q0 with miravu after the install"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq miravu >"$log" 2>&1 ||
        { cat "$log" >&2; fail "apt-get purge failed"; }
    [[ ! -e /usr/bin/miravu ]] || fail "/usr/bin/miravu left after the purge"
    ! grep -q 'image/x-miravu-q0' /usr/share/mime/globs2 || fail "the file type left after the purge"
fi
packages=("${viewer[@]##*/}" "${converter[@]##*/}")
echo "package_test: ${packages[*]} clean under lintian${install:+; miravu installed, run and removed}"
