#!/usr/bin/env bash
# q0conv against its peers doing the same work, side by side in one run.
#
# First the small files, as a table of rows {name, q0conv's command, the
# peer's command, goal}: each round runs the two in turn (pinned to one
# processor where taskset is there), and the figure is the median of the
# rounds' ratios, q0conv's time over the peer's (below 1: q0conv is faster):
# - a 640 x 400 PNG -> .Q0 against ImageMagick's convert writing the same
#   raw RGB and header;
# - the thumbnailer (--thumbnail 256 of a 640 x 400 .Q0) against
#   gdk-pixbuf-thumbnailer on the same picture as a PNG;
# - 200 small JPEGs (320 x 200) to .Q0 in one run against mogrify writing
#   them as raw RGB.
#
# Then 1280 x 4000 pictures: .Q0 -> PNG, and PNG -> .Q0 with its .FAL
# header. Two pictures: a landscape (the PANORAMA sample ten times over,
# smooth like a photograph) and grain (gradients under heavy noise, which
# PNG hardly compresses: the worst case, where inflating is most of the
# work). Both programs read the same file and write 8-bit RGB. Prints the
# median of a few runs of each, side by side, convert's time over q0conv's,
# and the PNG files' sizes.
#   bash bench/q0conv_bench.sh [BUILD_DIR]     default build; RUNS=7 ROUNDS=21
set -euo pipefail
# The whole run on one processor, the last.
if command -v taskset >/dev/null && [[ -z ${Q0CONV_BENCH_PINNED:-} ]]; then
    Q0CONV_BENCH_PINNED=1 exec taskset -c "$(($(nproc) - 1))" bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
build=${1:-build}
q0conv=$build/tools/q0conv
convert=${CONVERT:-/usr/bin/convert}
runs=${RUNS:-7}
rounds=${ROUNDS:-21}
mogrify=${MOGRIFY:-/usr/bin/mogrify}
thumbnailer=${THUMBNAILER:-gdk-pixbuf-thumbnailer}
[[ -x $q0conv ]] || { echo "q0conv_bench: no $q0conv (build with libvips)" >&2; exit 1; }
[[ -x $convert ]] || { echo "q0conv_bench: no ImageMagick convert at $convert" >&2; exit 1; }
[[ -e $build/samples/PANORAMA.Q0 ]] || { echo "q0conv_bench: build the samples first" >&2; exit 1; }
command -v vips >/dev/null || { echo "q0conv_bench: needs the vips command (libvips-tools)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# ---------------------------------------------------------------------------
# The small files.

vips rawload "$build/samples/TESTCARD.Q0" "$dir/card.v" 640 400 3
vips copy "$dir/card.v" "$dir/card.png"
cp "$build/samples/TESTCARD.Q0" "$dir/card.Q0"
cp "$build/samples/TESTCARD.FAL" "$dir/card.FAL"
mkdir -p "$dir/jpegs" "$dir/q0s" "$dir/rgbs"
for ((i = 0; i < 200; ++i)); do
    vips crop "$dir/card.v" "$dir/jpegs/j$i.jpg" $((i % 20 * 16)) $((i / 20 * 20)) 320 200
done

# The wall time of a command, in nanoseconds.
ns() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || echo "q0conv_bench: failed: $*" >&2
    end=$(date +%s%N)
    echo $((end - start))
}
# ImageMagick's way to a .Q0 and its header.
im_q0() { "$convert" "$1" -depth 8 "rgb:$2.Q0" && printf 'F_ALL\r\n%d %d\r\n' 640 400 >"$2.FAL"; }
im_many() { "$mogrify" -path "$dir/rgbs" -format rgb -depth 8 "$dir"/jpegs/*.jpg; }
q0_many() { "$q0conv" -q --to q0 -d "$dir/q0s" "$dir"/jpegs/*.jpg; }

# The rows: name, goal, q0conv's command, the peer's command (each one word:
# a shell function or a command line without quoting).
rows=(
    "640 x 400 PNG -> .Q0 vs convert|1|$q0conv -q $dir/card.png $dir/out.Q0|im_q0 $dir/card.png $dir/im"
    "thumbnail 256 of a .Q0 vs gdk-pixbuf-thumbnailer|0.8|$q0conv -q --thumbnail 256 $dir/card.Q0 $dir/t.png|$thumbnailer -s 256 $dir/card.png $dir/g.png"
    "200 small JPEGs -> .Q0 vs mogrify|0.8|q0_many|im_many"
)
command -v "$thumbnailer" >/dev/null || echo "q0conv_bench: no $thumbnailer: its row fails" >&2
[[ -x $mogrify ]] || echo "q0conv_bench: no mogrify at $mogrify: its row fails" >&2
printf '%-50s %9s %9s %7s %6s\n' "small files, median of $rounds rounds" q0conv peer ratio goal
for row in "${rows[@]}"; do
    IFS='|' read -r name goal ours theirs <<<"$row"
    read -ra ours <<<"$ours"
    read -ra theirs <<<"$theirs"
    ratios=() mine=() peer=()
    for ((r = 0; r < rounds; ++r)); do
        a=$(ns "${ours[@]}")
        b=$(ns "${theirs[@]}")
        mine+=("$a") peer+=("$b")
        ratios+=("$(echo "$a / $b" | bc -l)")
    done
    med() { printf '%s\n' "$@" | sort -g | sed -n "$(((rounds + 1) / 2))p"; }
    printf '%-50s %7.1fms %7.1fms %7.2f %6s\n' "$name" "$(echo "$(med "${mine[@]}") / 1000000" | bc -l)" \
        "$(echo "$(med "${peer[@]}") / 1000000" | bc -l)" "$(med "${ratios[@]}")" "<= $goal"
done
# The same work: the same pixels out of both.
cmp -s "$dir/out.Q0" "$dir/im.Q0" || echo "q0conv_bench: the 640 x 400 .Q0 files differ" >&2
cmp -s "$dir/q0s/j7.Q0" "$dir/rgbs/j7.rgb" || echo "q0conv_bench: the JPEGs' pixels differ" >&2
echo

# ---------------------------------------------------------------------------
# 1280 x 4000.

w=1280 h=4000

# landscape.Q0: the panorama, ten times down.
vips rawload "$build/samples/PANORAMA.Q0" "$dir/pano.v" 1280 400 3
vips replicate "$dir/pano.v" "$dir/landscape.v" 1 10
# grain.Q0: three gradients and noise.
vips gaussnoise "$dir/noise.v" $w $h --sigma 12 --mean 0
vips xyz "$dir/xy.v" $w $h
vips extract_band "$dir/xy.v" "$dir/x.v" 0
vips extract_band "$dir/xy.v" "$dir/y.v" 1
vips linear "$dir/x.v" "$dir/r.v" 0.18 10
vips linear "$dir/y.v" "$dir/g.v" 0.05 20
vips add "$dir/x.v" "$dir/y.v" "$dir/xy1.v"
vips linear "$dir/xy1.v" "$dir/b.v" 0.04 30
vips bandjoin "$dir/r.v $dir/g.v $dir/b.v" "$dir/rgb.v"
vips add "$dir/rgb.v" "$dir/noise.v" "$dir/noisy.v"
vips cast "$dir/noisy.v" "$dir/grain.v" uchar
for p in landscape grain; do
    vips rawsave "$dir/$p.v" "$dir/$p.Q0"
    printf 'F_ALL\r\n%d %d\r\n' $w $h >"$dir/$p.FAL"
    vips copy "$dir/$p.v" "$dir/$p.png"
done

# The median wall time of $runs runs of a command, in seconds.
median() {
    local times=()
    for ((i = 0; i < runs; ++i)); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc)")
    done
    printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p"
}
# ImageMagick's way to a .Q0 and its header.
im_to_q0() { "$convert" "$1" -depth 8 "rgb:$2.Q0" && printf 'F_ALL\r\n%d %d\r\n' $w $h >"$2.FAL"; }

printf '%-24s %9s %9s %7s   %s\n' "$w x $h, median of $runs" q0conv convert ratio "PNG bytes (q0conv, convert)"
for p in landscape grain; do
    q=$(median "$q0conv" -q "$dir/$p.Q0" "$dir/q-$p.png")
    c=$(median "$convert" -size ${w}x$h -depth 8 "rgb:$dir/$p.Q0" "$dir/im-$p.png")
    printf '%-24s %8.3fs %8.3fs %6.2fx   %d, %d\n' "$p .Q0 -> PNG" "$q" "$c" \
        "$(echo "$c / $q" | bc -l)" "$(stat -c %s "$dir/q-$p.png")" "$(stat -c %s "$dir/im-$p.png")"
    q=$(median "$q0conv" -q "$dir/$p.png" "$dir/Q-$p.Q0")
    c=$(median im_to_q0 "$dir/$p.png" "$dir/IM-$p")
    printf '%-24s %8.3fs %8.3fs %6.2fx\n' "$p PNG -> .Q0" "$q" "$c" "$(echo "$c / $q" | bc -l)"
    # The same work: the same pixels out of both, and the PNG back exactly.
    cmp -s "$dir/Q-$p.Q0" "$dir/IM-$p.Q0" || echo "q0conv_bench: $p: the two .Q0 files differ" >&2
    cmp -s "$dir/Q-$p.Q0" "$dir/$p.Q0" || echo "q0conv_bench: $p: the PNG did not come back exactly" >&2
done
