#!/usr/bin/env bash
# Builds a catalog with the driver from a generated image set (grey PGM and palette BMP
# files of known mean grey, "!@" test images, a picker text), then reads it back from new
# processes: counts, feature texts (mean grey x 100 as eight hex digits), sub-part lists.
# Usage: vexodrv_catalog_test.sh PATH_TO_VEXODRV
set -euo pipefail
drv=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ds=$work/ds
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
run() { "$drv" -d "$ds" "$@"; }

# 20 images: levels 10, 22, ..., 238 as grey PGM (even) and palette BMP (odd).
python3 - <<'PY'
for i in range(20):
    g = 10 + 12 * i
    data = bytes([g]) * (16 * 12)
    with open(f"img{i}.pgm", "wb") as f:
        f.write(b"P5\n16 12\n255\n" + data)
    with open(f"img{i}.ppm", "wb") as f:
        f.write(b"P6\n16 12\n255\n" + bytes([g, g, g]) * (16 * 12))
# a mask of the left half (0 outside) for the sub-parts
with open("left.pgm", "wb") as f:
    f.write(b"P5\n16 12\n255\n" + (bytes([255]) * 8 + bytes(8)) * 12)
with open("top.pgm", "wb") as f:
    f.write(b"P5\n16 12\n255\n" + bytes([255]) * (16 * 3) + bytes(16 * 9))
PY
for i in $(seq 1 2 19); do ppmtobmp -bpp 8 "img$i.ppm" > "img$i.bmp" 2>/dev/null; done
printf 'D4 4\nR0 0 4 4 100 100 100\n' > pick.txt

run create C1 ZvTestMeanFeatureClass ZvTestMeanSubPartFeatureClass || fail "create"
[ "$(run classes C1)" = "ZvTestMeanFeatureClass ZvTestMeanSubPartFeatureClass " ] || fail "classes: $(run classes C1)"
for i in $(seq 0 19); do
  if [ $((i % 2)) -eq 0 ]; then f=img$i.pgm; else f=img$i.bmp; fi
  run add C1 "k$i" "$f" || fail "add $f"
done
run add C1 white '!@rFFgFFbFF' || fail "add white"
run add C1 black '!@r00g00b00' || fail "add black"
run add C1 picked picker:pick.txt || fail "add picker"
if run add C1 failing text:FAIL 2>"$work/err"; then fail "a FAIL description was catalogued"; fi
grep -qx 'rc=7' "$work/err" || fail "FAIL description: $(cat "$work/err")"
if run add C1 k0 img0.pgm 2>"$work/err"; then fail "second insert accepted"; fi
grep -q 'error 10020: ZvCatCls AddRecord: precheck failed with key k0 for ZvTestMeanFeatureClass with rc 4.' "$work/err" ||
  fail "second insert: $(cat "$work/err")"
run add -m update C1 k1 img1.bmp || fail "update"
run subpart C1 k0 k0left img0.pgm left.pgm || fail "subpart left"
run subpart C1 k0 k0top img0.pgm top.pgm || fail "subpart top"
run sampler C1 smp ZvTestMeanFeatureClass || fail "sampler"

# Read back, each command a new process.
[ "$(run count C1 ZvTestMeanFeatureClass)" = "23 0 0 0" ] || fail "count: $(run count C1 ZvTestMeanFeatureClass)"
[ "$(run count C1 ZvTestMeanSubPartFeatureClass)" = "2 0 0 0" ] || fail "sub-part count"
for i in $(seq 0 19); do
  want=$(printf '%08x' $(( (10 + 12 * i) * 100 )))
  got=$(run feature C1 "k$i" ZvTestMeanFeatureClass)
  [ "$got" = "$want" ] || fail "feature k$i: $got, wanted $want"
done
[ "$(run feature C1 white ZvTestMeanFeatureClass)" = "0000639c" ] || fail "white"
[ "$(run feature C1 black ZvTestMeanFeatureClass)" = "00000000" ] || fail "black"
[ "$(run feature C1 picked ZvTestMeanFeatureClass)" = "00002710" ] || fail "picker: $(run feature C1 picked ZvTestMeanFeatureClass)"
[ "$(run subparts C1 k0)" = "2 k0left k0top" ] || fail "subparts: $(run subparts C1 k0)"
mask_out=$(run mask C1 k0top img0.pgm)
[ "$mask_out" = $'inside=48 of 192\nParentKey: k0 SubPartKey: k0top' ] || fail "mask: $mask_out"
[ "$(run samplers C1)" = "smp:ZvTestMeanFeatureClass " ] || fail "samplers"

# Deleting the parent takes its sub-parts along.
run delete C1 k0 || fail "delete"
if run subparts C1 k0 2>/dev/null; then fail "sub-parts left after delete"; fi
[ "$(run count C1 ZvTestMeanSubPartFeatureClass)" = "0 0 0 0" ] || fail "sub-part count after delete"
[ "$(run count C1 ZvTestMeanFeatureClass)" = "22 0 0 0" ] || fail "count after delete"

run drop C1 || fail "drop"
[ ! -e "$ds/FeatIdx.C1" ] || fail "catalog index left"
[ -e "$ds/smp.sam" ] || fail "sampler table removed with the catalog"
set +e
run add C1 2>/dev/null
[ $? -eq 2 ] || fail "usage error did not exit 2"
set -e
echo "ok"
