#!/usr/bin/env bash
# Writes the seed corpora of the engine's fuzz targets with the engine's own driver.
# Usage: make_seeds.sh PATH_TO_VEXODRV   (build/release/bin/vexodrv)
set -euo pipefail
drv=$1
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tables="$here/corpus/table_file"
mkdir -p "$tables"
"$drv" -d "$work" put t alpha 1
"$drv" -d "$work" put t beta "two values"
"$drv" -d "$work" put t "" empty
for i in $(seq 1 60); do "$drv" -d "$work" put t "key$i" "value$i"; done
cp "$work/t" "$tables/small_table"
head -c 4096 "$work/t" > "$tables/first_page"
head -c 100 "$work/t" > "$tables/hundred_bytes"
chmod 644 "$tables"/*

info="$here/corpus/global_info"
mkdir -p "$info"
printf '0000000005 0000000003 0000000002 0000000004 0000000007 0000000008 0000000009\0' > "$info/counters"
printf '0000000005 0000000003 0000000002 0000000004 0000000007 0000000008 00000000091' > "$info/no_terminator"
printf '4294967295 99999999999 x' > "$info/overflow"
: > "$info/empty"

# Query texts: parameter forms, key lists, generic data forms, picker texts, sub-part records.
seed() { mkdir -p "$here/corpus/$1"; printf '%b' "$3" > "$here/corpus/$1/$2"; }
seed parameter_text defaults 'W=1.000000:F=0:P'
seed parameter_text settings '< W=0.250000:F=1:PMethod=2,HiLoCut=0.5 >'
seed parameter_text refused 'W=3:Q=1'
seed parameter_text no_equals 'PA,B=1:W=2'
seed key_list one '<        26 k1 0.250000 >\0'
seed key_list keys '<        20 a b c >\0'
seed key_list empty '<        14 >\0'
seed key_list no_terminator '<        26 k1 0.250000 >'
seed data_form example '<        22 e C1 K9  >\0'
seed data_form sample '<        24 s C1 K9 smp >\0'
seed data_form memory '<        90 m 3 abc xsize= 2 ysize= 1 subPart= 0 mask= MaskAllOnes image= 0102 >\0'
seed data_form array_first '< 9 m 0  image= 00 xsize= 1 ysize= 1 >\0'
seed data_form huge '< 9 p 0  xsize= 99999999 ysize= 99999999 mask= ff >\0'
seed picker rectangle 'D10 10\nR2 2 3 3 255 0 0\n'
seed picker clipped 'D10 10\nR2 2 20 3 1 2 3\n'
seed picker no_dimensions 'R1 1 1 1 1 1 1\n'
seed picker huge 'D4000000000 2\n'
seed subpart_record odd 'p 0A1\0'
seed subpart_record no_blank 'pnothing\0'
seed subpart_record text 'p zz\0'
seed subpart_record group4 'p 26a0\0'

# Engine query texts for catalog C1 of query_string_fuzz.cpp (images of 8 x 8), and their
# damaged forms; scene objects files.
python3 -c 'import sys; sys.stdout.buffer.write(b"P5\n8 8\n255\n" + bytes(range(0, 256, 4)))' > "$work/q.pgm"
qs="$here/corpus/query_string"
mkdir -p "$qs"
"$drv" build 5 C1 ZvColorFeatureClass "$work/q.pgm" > "$qs/colour"
"$drv" build 3 C1 ZvColorHistogramFeatureClass "$work/q.pgm" ZvColorFeatureClass "$work/q.pgm" > "$qs/two_features"
"$drv" build 3 C1 ZvColorSubPartFeatureClass "$work/q.pgm" ZvColorFeatureClass "$work/q.pgm" > "$qs/mixed"
"$drv" build 3 C1 ZvColorFeatureClass "text:red car" > "$qs/text_only"
sed '1s/$/ [ <        24 K9 0.500000 > ] \& p (  [ <        24 S9 0.250000 > ] )/' "$qs/mixed" > "$qs/candidates"
head -c 200 "$qs/colour" > "$qs/cut"
sed 's/}//' "$qs/two_features" > "$qs/no_end"
printf 'query 2 C1\n{\n [ ZvColorFeatureClass <  > <        22 e C1 K9  > ]\n}\n' > "$qs/example"
printf 'query 1 C1\n{\n p ( [ ZvColorSubPartFeatureClass < W=1 > < 9 m 0  xsize= 99999 ysize= 99999 > ] )\n}\n' > "$qs/huge"
printf 'query 1 %0300d\n{\n}\n' 0 > "$qs/long_catalog"
so="$here/corpus/scene_objects"
mkdir -p "$so"
printf 'scene.pgm.mask.1.pgm     1     2     3     4 hello\n' > "$so/one"
printf 'nodots     1     2     3     4 x\ns.2.pgm     0     0     5     5 wrong size\nshort.3.pgm 1\n' > "$so/bad_lines"
printf 'a.%0600d.pgm     1     2     3     4 long\n' 7 > "$so/long_line"
printf 'b.9.pgm 65535 65535 65535 65535 too big\nc.8.pgm -1 -1 0 0\n' > "$so/out_of_range"
chmod 644 "$qs"/* "$so"/*
