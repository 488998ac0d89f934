#!/usr/bin/env bash
# q0conv against ImageMagick's convert doing the same work on a 1280 x 4000
# picture: .Q0 -> PNG and PNG -> .Q0 (with its .FAL header). Prints the best
# of a few runs of each and how many times faster q0conv is.
#   bash bench/q0conv_bench.sh [BUILD_DIR]     default build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
q0conv=$build/tools/q0conv
convert=${CONVERT:-/usr/bin/convert}
runs=${RUNS:-5}
[[ -x $q0conv ]] || { echo "q0conv_bench: no $q0conv (build with libvips)" >&2; exit 1; }
[[ -x $convert ]] || { echo "q0conv_bench: no ImageMagick convert at $convert" >&2; exit 1; }

dir=$(mktemp -d)
[[ ${KEEP:-} ]] || trap 'rm -rf "$dir"' EXIT; echo "pictures in $dir" >&2
w=1280 h=4000
# A photograph-like picture: smooth gradients with noise, so that PNG's
# filters and compression have real work.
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
vips cast "$dir/noisy.v" "$dir/pic.v" uchar
vips copy "$dir/pic.v" "$dir/pic.png"
vips rawsave "$dir/pic.v" "$dir/PIC.Q0"
printf 'F_ALL\r\n%d %d\r\n' $w $h >"$dir/PIC.FAL"

# The best wall time of $runs runs of a command, in seconds.
best() {
    local t best=
    for ((i = 0; i < runs; ++i)); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc)
        if [[ -z $best ]] || (($(echo "$t < $best" | bc))); then best=$t; fi
    done
    echo "$best"
}

im_to_q0() { "$convert" "$dir/pic.png" -depth 8 "rgb:$dir/im.Q0" && printf 'F_ALL\r\n%d %d\r\n' $w $h >"$dir/im.FAL"; }

printf '%-16s %10s %10s %8s\n' "1280 x 4000" "q0conv" "convert" "ratio"
row() {
    local name=$1 q=$2 c=$3
    printf '%-16s %9.3fs %9.3fs %7.2fx\n' "$name" "$q" "$c" "$(echo "$c / $q" | bc -l)"
}
q=$(best "$q0conv" -q "$dir/PIC.Q0" "$dir/q.png")
c=$(best "$convert" -size ${w}x$h -depth 8 "rgb:$dir/PIC.Q0" "$dir/im.png")
row ".Q0 -> PNG" "$q" "$c"
q=$(best "$q0conv" -q "$dir/pic.png" "$dir/Q.Q0")
c=$(best im_to_q0)
row "PNG -> .Q0" "$q" "$c"
# Both did the same work: the same pixels.
cmp -s "$dir/Q.Q0" "$dir/im.Q0" || echo "q0conv_bench: the two .Q0 files differ" >&2
cmp -s "$dir/Q.Q0" "$dir/PIC.Q0" || echo "q0conv_bench: the PNG did not come back exactly" >&2
printf 'PNG sizes: q0conv %d, convert %d bytes\n' "$(stat -c %s "$dir/q.png")" "$(stat -c %s "$dir/im.png")"
