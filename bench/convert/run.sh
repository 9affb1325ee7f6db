#!/usr/bin/env bash
# Conversion benchmark: the any2any program against libvips (one thread), GraphicsMagick,
# libjpeg-turbo's djpeg, libtiff's tiffcp and netpbm on the same files, which sit in the
# page cache. Each pair of commands runs five rounds, ours and theirs alternately, so the
# load of the shared machine falls on both alike; the minimum and median of elapsed time,
# the median of peak resident memory, the ratios ours / theirs and the load average are
# printed.
#   BMP to JPEG at quality 75, 4000 x 3000:  any2any, vips copy, gm convert (and cjpeg's bytes)
#   JPEG to BMP:                             any2any, djpeg -bmp
#   5000 x 5000 RGB, TIFF LZW to uncompressed TIFF:
#                                            any2any, tiffcp -c none, vips copy
#   5000 x 5000 RGB, JPEG (quality 75) to PPM:
#                                            any2any, djpeg -pnm, vips copy
#   2000 x 2000 image of at most 256 colours, PPM to GIF and GIF to PPM:
#                                            any2any, pamtogif / giftopnm, gm convert
#   5000 x 5000 photo-like page (plasma) and ramp, PPM to JPEG at quality 85 and that JPEG
#   back to PPM:                             any2any, cjpeg -quality 85 / djpeg -pnm (bytes
#                                            and pixels compared)
#   3000 x 3000 photo-like page and 5000 x 5000 ramp, ImageMagick's LZW TIFF (horizontal
#   predictor) to uncompressed TIFF:         any2any, tiffcp -c none (pixels compared)
#   4000 x 3000 and 5000 x 5000 JPEG shrunk to 128 x 128, 64 x 64 and 112 x 84 PPM, on one
#   core:                                    any2any, djpeg -pnm (one whole decode),
#                                            vipsthumbnail, gm convert -resize (pixels
#                                            compared with pamscale's of djpeg's page)
#   the image import's thumbnail command (112 x 84 GIF) of the 4000 x 3000 JPEG and of the
#   same picture as BMP:                     any2any, any2any
#   the same thumbnail of a 12000 x 9000 picture (108 megapixels) as JPEG, BMP and TIFF in
#   strips, and of a 6000 x 4000 GIF (a page held whole; words "photo", "held"):
#                                            any2any, vipsthumbnail, djpeg -pnm, gm convert
# The shrink rows print whether ours stays within 2.5 times djpeg's elapsed median and 20 MB.
# Besides elapsed time each row prints the median CPU time (user + system) and its ratio:
# on a shared machine the elapsed time holds the waits for a core.
# Usage: bench/convert/run.sh [build dir] [word]   (vips and gm: libvips-tools, graphicsmagick)
# With a word only the rows whose label holds it run (and their comparisons).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
only="${2:-}"
build="$(cd "$build" && pwd)"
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
pgmramp -lr 5000 5000 > r.pgm
pgmramp -tb 5000 5000 > g.pgm
pgmramp -ellipse 5000 5000 > b.pgm
rgb3toppm r.pgm g.pgm b.pgm > rgb5k.ppm
rm -f r.pgm g.pgm b.pgm
pnmtotiff rgb5k.ppm 2>/dev/null | tiffcp -c lzw - rgb5k_lzw.tif 2>/dev/null ||
  { pnmtotiff rgb5k.ppm > rgb5k_raw.tif 2>/dev/null && tiffcp -c lzw rgb5k_raw.tif rgb5k_lzw.tif && rm -f rgb5k_raw.tif; }
cjpeg -quality 75 rgb5k.ppm > rgb5k.jpg
convert -size 5000x5000 -seed 7 plasma:fractal -depth 8 photo5k.ppm
cjpeg -quality 85 photo5k.ppm > photo5k.jpg
cjpeg -quality 85 rgb5k.ppm > ramp5k.jpg
convert -size 3000x3000 -seed 7 plasma:fractal -depth 8 plasma3k.ppm
convert plasma3k.ppm -compress lzw pred3k.tif
convert rgb5k.ppm -compress lzw pred5k.tif
cat big.bmp pal.ppm pal.gif ref.jpg rgb5k_lzw.tif rgb5k.jpg photo5k.ppm photo5k.jpg ramp5k.jpg pred3k.tif pred5k.tif > /dev/null

# One run of a command into the file named: "seconds kilobytes cpu-seconds".
once() {
  /usr/bin/time -f "%e %M %U %S" -o one.txt bash -c "$1" > /dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' one.txt >> "$2"
}

# "min median peak cpu" of the runs in a file (peak, cpu: medians).
summary() {
  sort -n -k1 "$1" | awk '{t[NR]=$1} END {printf "%s %s ", t[1], t[int((NR+1)/2)]}'
  sort -n -k2 "$1" | awk '{m[NR]=$2} END {printf "%s ", m[int((NR+1)/2)]}'
  sort -n -k3 "$1" | awk '{c[NR]=$3} END {printf "%s\n", c[int((NR+1)/2)]}'
}

# The pixels of a 5000 x 5000 PPM file, after the header (whose blanks may differ: a space or
# a new line).
pixels=$((5000 * 5000 * 3))

ran=0
row() {  # label, our command, their name, their command
  local i ours theirs load
  ran=0
  [[ -n "$only" && "$1" != *"$only"* ]] && return 0
  ran=1
  : > ours.txt
  : > theirs.txt
  for i in 1 2 3 4 5; do
    once "$2" ours.txt
    once "$4" theirs.txt
  done
  ours=$(summary ours.txt)
  theirs=$(summary theirs.txt)
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "$ours $theirs" | awk -v l="$1 / $3" -v load="$load" '{printf "  %-44s time min %.2fs / %.2fs = %.2f, median %.2fs / %.2fs = %.2f   cpu %.2fs / %.2fs = %.2f   peak %d KiB / %d KiB = %.2f   load %s\n", l, $1, $5, ($5>0?$1/$5:0), $2, $6, ($6>0?$2/$6:0), $4, $8, ($8>0?$4/$8:0), $3, $7, ($7>0?$3/$7:0), load}'
}

row "BMP to JPEG" "rm -f o.jpg; $any2any big.bmp o.jpg" "vips (1 thread)" "VIPS_CONCURRENCY=1 vips copy big.bmp 'v.jpg[Q=75]'"
row "BMP to JPEG" "rm -f o.jpg; $any2any big.bmp o.jpg" "gm convert" "gm convert big.bmp -quality 75 g.jpg"
if [ "$ran" = 1 ]; then
  rm -f o.jpg; "$any2any" big.bmp o.jpg 2>/dev/null
  if cmp -s o.jpg ref.jpg; then echo "  any2any's JPEG is cjpeg's, byte for byte"; else echo "  any2any's JPEG differs from cjpeg's"; fi
fi
row "JPEG to BMP" "rm -f o.bmp; $any2any ref.jpg o.bmp" "djpeg -bmp" "djpeg -bmp ref.jpg > d.bmp"
# -c 10: an uncompressed output, as the peers write it (without it the output keeps the
# input's LZW compression and ours would encode as well as decode).
row "TIFF LZW to none, 5000 x 5000" "rm -f o.tif; $any2any -c 10 rgb5k_lzw.tif o.tif" "tiffcp" "rm -f t.tif; tiffcp -c none rgb5k_lzw.tif t.tif"
row "TIFF LZW to none, 5000 x 5000" "rm -f o.tif; $any2any -c 10 rgb5k_lzw.tif o.tif" "vips (1 thread)" "rm -f v.tif; VIPS_CONCURRENCY=1 vips copy rgb5k_lzw.tif v.tif"
if [ "$ran" = 1 ]; then
  rm -f o.tif; "$any2any" -c 10 rgb5k_lzw.tif o.tif > /dev/null 2>&1
  if tiffcmp o.tif t.tif > /dev/null 2>&1; then echo "  any2any's TIFF has tiffcp's pixels"; else echo "  any2any's TIFF pixels differ from tiffcp's"; fi
fi
row "JPEG to PPM, 5000 x 5000" "rm -f o.ppm; $any2any rgb5k.jpg o.ppm" "djpeg -pnm" "djpeg -pnm rgb5k.jpg > d.ppm"
row "JPEG to PPM, 5000 x 5000" "rm -f o.ppm; $any2any rgb5k.jpg o.ppm" "vips (1 thread)" "rm -f v.ppm; VIPS_CONCURRENCY=1 vips copy rgb5k.jpg v.ppm"
if [ "$ran" = 1 ]; then
  rm -f o.ppm; "$any2any" rgb5k.jpg o.ppm 2>/dev/null
  if cmp -s <(tail -c "$pixels" o.ppm) <(tail -c "$pixels" d.ppm); then
    echo "  any2any's PPM pixels are djpeg's, byte for byte"
  else
    echo "  any2any's PPM pixels differ from djpeg's"
  fi
fi
row "PPM to GIF" "rm -f o.gif; $any2any pal.ppm o.gif" "pamtogif" "pamtogif pal.ppm > p.gif"
row "PPM to GIF" "rm -f o.gif; $any2any pal.ppm o.gif" "gm convert" "gm convert pal.ppm g.gif"
row "GIF to PPM" "rm -f o.ppm; $any2any pal.gif o.ppm" "giftopnm" "giftopnm pal.gif > p.ppm"
row "GIF to PPM" "rm -f o.ppm; $any2any pal.gif o.ppm" "gm convert" "gm convert pal.gif g.ppm"

# PPM to JPEG at quality 85 and back, on a photo-like page and on a ramp: cjpeg's bytes and
# djpeg's pixels.
for page in photo5k ramp5k; do
  src=$page.ppm
  [ "$page" = ramp5k ] && src=rgb5k.ppm
  row "PPM to JPEG q85, $page" "rm -f o.jpg; JPEG_QUALITY=85 $any2any $src o.jpg" "cjpeg -quality 85" "cjpeg -quality 85 $src > c.jpg"
  if [ "$ran" = 1 ]; then
    rm -f o.jpg; JPEG_QUALITY=85 "$any2any" "$src" o.jpg > /dev/null 2>&1
    if cmp -s o.jpg "$page.jpg"; then echo "  any2any's JPEG is cjpeg's, byte for byte"; else echo "  any2any's JPEG differs from cjpeg's"; fi
  fi
  row "JPEG to PPM, $page" "rm -f o.ppm; $any2any $page.jpg o.ppm" "djpeg -pnm" "djpeg -pnm $page.jpg > d.ppm"
  if [ "$ran" = 1 ]; then
    rm -f o.ppm; "$any2any" "$page.jpg" o.ppm > /dev/null 2>&1
    if cmp -s <(tail -c "$pixels" o.ppm) <(tail -c "$pixels" d.ppm); then
      echo "  any2any's PPM pixels are djpeg's, byte for byte"
    else
      echo "  any2any's PPM pixels differ from djpeg's"
    fi
  fi
done

# ImageMagick writes LZW TIFFs with the horizontal predictor: the photo-like page in strips of
# 112 rows, the 5000 x 5000 ramp in strips of 64.
for page in "photo-like 3000 x 3000:pred3k" "ramp 5000 x 5000:pred5k"; do
  label=${page%%:*}
  file=${page##*:}.tif
  row "TIFF LZW+predictor to none, $label" "rm -f o.tif; $any2any -c 10 $file o.tif" "tiffcp" "rm -f t.tif; tiffcp -c none $file t.tif"
  if [ "$ran" = 1 ]; then
    rm -f o.tif; "$any2any" -c 10 "$file" o.tif > /dev/null 2>&1
    if tiffcmp o.tif t.tif > /dev/null 2>&1; then echo "  any2any's TIFF has tiffcp's pixels"; else echo "  any2any's TIFF pixels differ from tiffcp's"; fi
  fi
done

# Shrinking a JPEG page: one decode's work whatever the target, in a few rows of memory. All
# on one core (the last), since vips and gm may use more; each timing is of five conversions
# in a row (one takes a few hundredths of a second, the timer's step). The goal is judged on
# the CPU time, which the waits for a core on a shared machine leave out.
core=$(($(nproc) - 1))
one="taskset -c $core"
five() { echo "for i in 1 2 3 4 5; do $1; done"; }
cat > diff.py <<'PY'
import sys


def pnm(path):
    data = open(path, "rb").read()
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(int(data[start:at]))
    return fields[0], fields[1], data[at + 1:]


a, b = pnm(sys.argv[1]), pnm(sys.argv[2])
if a[:2] != b[:2] or len(a[2]) != len(b[2]):
    print("sizes differ: %dx%d and %dx%d" % (a[0], a[1], b[0], b[1]))
else:
    d = [abs(x - y) for x, y in zip(a[2], b[2])]
    print("largest difference %d, mean %.2f" % (max(d), sum(d) / len(d)))
PY
for src in "4000 x 3000:ref.jpg" "5000 x 5000 photo-like:photo5k.jpg"; do
  label=${src%%:*}
  file=${src##*:}
  for size in 128x128 64x64 112x84; do
    w=${size%x*}
    h=${size#*x}
    ours=$(five "rm -f o.ppm; $one $any2any -x $w -y $h $file o.ppm")
    row "shrink $label JPEG to $size" "$ours" "djpeg -pnm" "$(five "$one djpeg -pnm $file > /dev/null")"
    if [ "$ran" = 1 ]; then
      summary ours.txt > o.sum
      summary theirs.txt > t.sum
      paste -d' ' o.sum t.sum | awk '{c = ($8 > 0 ? $4 / $8 : 0); e = ($5 > 0 ? $1 / $5 : 0); printf "  goal (2.5 x djpeg, 20 MB): cpu %.2f x, elapsed min %.2f x, peak %.1f MB: %s\n", c, e, $3 / 1024, (c <= 2.5 && $3 <= 20480 ? "met" : "NOT met")}'
    fi
    row "shrink $label JPEG to $size" "$ours" "vipsthumbnail" "$(five "rm -f v.ppm; VIPS_CONCURRENCY=1 $one vipsthumbnail $file -s '$size!' -o $PWD/v.ppm")"
    row "shrink $label JPEG to $size" "$ours" "gm convert" "$(five "rm -f g.ppm; $one gm convert $file -resize '$size!' g.ppm")"
    if [ "$ran" = 1 ]; then
      rm -f o.ppm; $any2any -x "$w" -y "$h" "$file" o.ppm > /dev/null 2>&1
      djpeg -pnm "$file" | pamscale -xsize "$w" -ysize "$h" > p.ppm
      echo "  against pamscale of djpeg's page: $(python3 diff.py o.ppm p.ppm); vips: $(python3 diff.py o.ppm v.ppm); gm: $(python3 diff.py o.ppm g.ppm)"
    fi
  done
done

# The image import makes a 112 x 84 GIF thumbnail with the conversion command: of a JPEG page
# it should cost about what it costs of the same picture as BMP (goal: within 3 times; the
# import itself through SQL is bench/convert_import_bench).
row "shrink to the 112x84 GIF thumbnail, 4000 x 3000" "$(five "rm -f t.gif; $one $any2any -x 112 -y 84 -i jpg -o gif -c 14 ref.jpg t.gif")" "same of BMP" "$(five "rm -f b.gif; $one $any2any -x 112 -y 84 -i bmp -o gif -c 14 big.bmp b.gif")"

# Photographs of today's cameras: the image import's thumbnail command of a 12000 x 9000 picture
# (108 megapixels, gradients) as JPEG, 24-bit BMP and TIFF in strips, the roads the image UDFs
# read row by row. Each against a peer making the same thumbnail of the same file (one core):
# vipsthumbnail (shrinks a JPEG as it loads it, streams a TIFF), gm convert (holds the page),
# and djpeg's one whole decode of the JPEG. The peak is what bounds the database server's memory
# for one import; the picture limit of the UDFs (RQLIMAGEMAXPIXELS, image/README.md) lets these
# roads take pictures up to 268435456 pixels, and holds a page some step keeps whole to an eighth
# of that: the last row is such a page (a GIF of 6000 x 4000 whose page the reader decodes whole).
if [[ -z "$only" || "photo 108 MP" == *"$only"* || "held page" == *"$only"* ]]; then
  pgmramp -lr 12000 9000 > r.pgm
  pgmramp -tb 12000 9000 > g.pgm
  pgmramp -ellipse 12000 9000 > b.pgm
  rgb3toppm r.pgm g.pgm b.pgm > photo108.ppm
  rm -f r.pgm g.pgm b.pgm
  cjpeg -quality 85 photo108.ppm > photo108.jpg
  ppmtobmp -bpp 24 photo108.ppm > photo108.bmp 2>/dev/null
  pnmtotiff -truecolor -rowsperstrip 16 photo108.ppm > photo108.tif 2>/dev/null
  rm -f photo108.ppm
  ppmmake rgb:20/40/60 6000 4000 | ppmtogif > held24.gif 2>/dev/null
fi
thumb="-x 112 -y 84 -o gif -c 14"
row "photo 108 MP JPEG, 112x84 thumbnail" "rm -f t.gif; $one $any2any $thumb -i jpg photo108.jpg t.gif" "vipsthumbnail" "rm -f v.ppm; VIPS_CONCURRENCY=1 $one vipsthumbnail photo108.jpg -s '112x84!' -o $PWD/v.ppm"
row "photo 108 MP JPEG, 112x84 thumbnail" "rm -f t.gif; $one $any2any $thumb -i jpg photo108.jpg t.gif" "djpeg -pnm" "$one djpeg -pnm photo108.jpg > /dev/null"
row "photo 108 MP BMP, 112x84 thumbnail" "rm -f t.gif; $one $any2any $thumb -i bmp photo108.bmp t.gif" "gm convert" "rm -f g.ppm; $one gm convert photo108.bmp -resize '112x84!' g.ppm"
row "photo 108 MP TIFF strips, 112x84 thumbnail" "rm -f t.gif; $one $any2any $thumb -i tiff photo108.tif t.gif" "vipsthumbnail" "rm -f v.ppm; VIPS_CONCURRENCY=1 $one vipsthumbnail photo108.tif -s '112x84!' -o $PWD/v.ppm"
row "held page: GIF 24 MP, 112x84 thumbnail" "rm -f t.gif; $one $any2any $thumb -i gif held24.gif t.gif" "gm convert" "rm -f g.ppm; $one gm convert held24.gif -resize '112x84!' g.ppm"
