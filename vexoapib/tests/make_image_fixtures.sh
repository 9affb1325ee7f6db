#!/usr/bin/env bash
# Writes the image fixtures of the engine's image input and output tests into DIR, with
# netpbm (pgmramp, ppmmake, pnmcat, ppmtobmp).
# Usage: make_image_fixtures.sh DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
# a grey ramp, and the same file cut short
pgmramp -lr 97 61 > ramp.pgm
head -c 1000 ramp.pgm > cut.pgm
# a few colours as an 8-bit palette BMP, beside its source pixmap
ppmmake red 5 4 > red.ppm
ppmmake '#00ff80' 3 4 > green.ppm
ppmmake blue 4 4 > blue.ppm
pnmcat -lr red.ppm green.ppm blue.ppm > few.ppm
ppmtobmp -bpp 8 few.ppm > few.bmp 2>/dev/null
# two colours only
ppmmake white 3 2 > white.ppm
ppmmake black 3 2 > black.ppm
pnmcat -tb white.ppm black.ppm > two.ppm
ppmtobmp -bpp 8 two.ppm > two.bmp 2>/dev/null
# 400 x 200 for the thumbnail
ppmmake '#4080c0' 400 200 | ppmtobmp -bpp 8 > wide.bmp 2>/dev/null
# text where a picture should be
echo "not a picture" > text.bmp
rm -f red.ppm green.ppm blue.ppm white.ppm black.ppm
