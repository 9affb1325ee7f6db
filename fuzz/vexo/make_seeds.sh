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
