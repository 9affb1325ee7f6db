#!/usr/bin/env bash
# Runs the driver's table commands on a temporary directory and checks their output lines.
# Usage: vexodrv_test.sh PATH_TO_VEXODRV
set -euo pipefail
drv=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ds=$work/ds

fail() { echo "FAIL: $*" >&2; exit 1; }

"$drv" -d "$ds" put t1 beta 2 || fail "put beta"
"$drv" -d "$ds" put t1 alpha "one value" || fail "put alpha"
"$drv" -d "$ds" put t1 gamma 3 || fail "put gamma"

# A second insert of a key is refused with 1 and keeps the stored value.
if "$drv" -d "$ds" put t1 alpha other 2>"$work/err"; then fail "put of an existing key succeeded"; fi
grep -qx 'rc=1' "$work/err" || fail "put of an existing key: $(cat "$work/err")"

[ "$("$drv" -d "$ds" get t1 alpha)" = "one value" ] || fail "get alpha"

walk=$("$drv" -d "$ds" walk t1)
expected=$'alpha\tone value\nbeta\t2\ngamma\t3'
[ "$walk" = "$expected" ] || fail "walk gave: $walk"

"$drv" -d "$ds" del t1 beta || fail "del beta"
if "$drv" -d "$ds" get t1 beta 2>"$work/err"; then fail "get of a deleted key succeeded"; fi
grep -qx 'rc=1' "$work/err" || fail "get of a deleted key: $(cat "$work/err")"

# Reading a table that does not exist opens nothing and creates nothing.
if "$drv" -d "$ds" walk missing 2>/dev/null; then fail "walk of a missing table succeeded"; fi
[ ! -e "$ds/missing" ] || fail "a read created a table file"

# read: a grey ramp (netpbm) with its description side file, and a test image.
pgmramp -lr 97 61 > "$work/ramp.pgm"
printf 'a  ramp\n' > "$work/ramp.pgm.txt"
read_out=$(cd "$work" && "$drv" read ramp.pgm)
expected=$'rc=0 97x61 type=0 lut0=0,0,0 lut1=1,1,1\na ramp '
[ "$read_out" = "$expected" ] || fail "read gave: $read_out"
read_out=$(cd "$work" && "$drv" read '!@rFFg00b80')
expected=$'rc=0 100x100 type=-1 lut0=255,0,128 lut1=255,0,128\n'
[ "$read_out" = "${expected%$'\n'}" ] || fail "read of a test image gave: $read_out"
if (cd "$work" && "$drv" read missing.pgm 2>"$work/err"); then fail "read of a missing file succeeded"; fi
grep -qx 'rc=-1' "$work/err" || fail "read of a missing file: $(cat "$work/err")"

# Usage errors exit 2.
set +e
"$drv" -d "$ds" put t1 onlykey 2>/dev/null
[ $? -eq 2 ] || fail "usage error did not exit 2"
set -e
echo "ok"
