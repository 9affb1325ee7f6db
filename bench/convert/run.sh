#!/usr/bin/env bash
# Conversion benchmark: the any2any program against libvips (one thread), GraphicsMagick,
# libjpeg-turbo's djpeg and netpbm on the same files, which sit in the page cache. Each
# command runs five times; the medians of elapsed time and peak resident memory are
# printed with the ratio ours / theirs.
#   BMP to JPEG at quality 75, 4000 x 3000:  any2any, vips copy, gm convert (and cjpeg's bytes)
#   JPEG to BMP:                             any2any, djpeg -bmp
#   2000 x 2000 image of at most 256 colours, PPM to GIF and GIF to PPM:
#                                            any2any, pamtogif / giftopnm, gm convert
# Usage: bench/convert/run.sh [build dir]   (vips and gm: libvips-tools, graphicsmagick)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
any2any="$build/bin/any2any"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'PY'
w, h = 4000, 3000
row = bytearray()
with open("big.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        row = bytearray(3 * w)
        for x in range(w):
            row[3 * x] = (x * 255) // (w - 1)
            row[3 * x + 1] = (y * 255) // (h - 1)
            row[3 * x + 2] = ((x ^ y) * 3) & 255
        f.write(row)
PY
convert big.ppm BMP3:big.bmp
cjpeg -quality 75 big.ppm > ref.jpg
convert big.ppm -resize 2000x2000! -colors 256 -depth 8 pal.ppm
pamtogif pal.ppm > pal.gif 2>/dev/null
cat big.bmp pal.ppm pal.gif ref.jpg > /dev/null

# median of five runs of a command: "seconds kilobytes"
measure() {
  local i out
  : > times.txt
  for i in 1 2 3 4 5; do
    /usr/bin/time -f "%e %M" -o one.txt bash -c "$1" > /dev/null 2>&1
    cat one.txt >> times.txt
  done
  sort -n -k1 times.txt | awk '{t[NR]=$1} END {printf "%s ", t[3]}'
  sort -n -k2 times.txt | awk '{m[NR]=$2} END {printf "%s\n", m[3]}'
}

row() {  # label, our command, their name, their command
  local ours theirs
  ours=$(measure "$2")
  theirs=$(measure "$4")
  echo "$1 vs $3: ours $ours / theirs $theirs" | awk '{print}'
  echo "$ours $theirs" | awk -v l="$1 / $3" '{printf "  %-40s time %.2fs / %.2fs = %.2f   peak %d KiB / %d KiB = %.2f\n", l, $1, $3, ($3>0?$1/$3:0), $2, $4, ($4>0?$2/$4:0)}'
}

row "BMP to JPEG" "rm -f o.jpg; $any2any big.bmp o.jpg" "vips (1 thread)" "VIPS_CONCURRENCY=1 vips copy big.bmp 'v.jpg[Q=75]'"
row "BMP to JPEG" "rm -f o.jpg; $any2any big.bmp o.jpg" "gm convert" "gm convert big.bmp -quality 75 g.jpg"
rm -f o.jpg; "$any2any" big.bmp o.jpg 2>/dev/null
if cmp -s o.jpg ref.jpg; then echo "  any2any's JPEG is cjpeg's, byte for byte"; else echo "  any2any's JPEG differs from cjpeg's"; fi
row "JPEG to BMP" "rm -f o.bmp; $any2any ref.jpg o.bmp" "djpeg -bmp" "djpeg -bmp ref.jpg > d.bmp"
row "PPM to GIF" "rm -f o.gif; $any2any pal.ppm o.gif" "pamtogif" "pamtogif pal.ppm > p.gif"
row "PPM to GIF" "rm -f o.gif; $any2any pal.ppm o.gif" "gm convert" "gm convert pal.ppm g.gif"
row "GIF to PPM" "rm -f o.ppm; $any2any pal.gif o.ppm" "giftopnm" "giftopnm pal.gif > p.ppm"
row "GIF to PPM" "rm -f o.ppm; $any2any pal.gif o.ppm" "gm convert" "gm convert pal.gif g.ppm"
