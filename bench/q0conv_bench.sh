#!/usr/bin/env bash
# q0conv against ImageMagick's convert doing the same work on 1280 x 4000
# pictures: .Q0 -> PNG, and PNG -> .Q0 with its .FAL header. Two pictures:
# a landscape (the PANORAMA sample ten times over, smooth like a photograph)
# and grain (gradients under heavy noise, which PNG hardly compresses: the
# worst case, where inflating is most of the work). Both programs read the
# same file and write 8-bit RGB. Prints the median of a few runs of each,
# side by side, convert's time over q0conv's, and the PNG files' sizes.
#   bash bench/q0conv_bench.sh [BUILD_DIR]     default build; RUNS=7
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
q0conv=$build/tools/q0conv
convert=${CONVERT:-/usr/bin/convert}
runs=${RUNS:-7}
[[ -x $q0conv ]] || { echo "q0conv_bench: no $q0conv (build with libvips)" >&2; exit 1; }
[[ -x $convert ]] || { echo "q0conv_bench: no ImageMagick convert at $convert" >&2; exit 1; }
[[ -e $build/samples/PANORAMA.Q0 ]] || { echo "q0conv_bench: build the samples first" >&2; exit 1; }
command -v vips >/dev/null || { echo "q0conv_bench: needs the vips command (libvips-tools)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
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
