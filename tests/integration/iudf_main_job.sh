#!/usr/bin/env bash
# Runs scripts/main-job twice on a throw-away instance of its own (its own registry, pipe root
# and instance directory, as the test fixture sets them), checks that both runs pass and print
# the same SQL output, then drops the instance. Arguments: the source tree and the build tree.
set -euo pipefail
src="$1"
build="$2"
tmp="$(mktemp -d /tmp/mainjob.XXXXXX)"
chmod 0755 "$tmp"
export RQLREGISTRY="$tmp/registry" KMXPIPEROOT="$tmp/pipes" KMXDEMO_DIR="$tmp/inst" KMX_BUILD_DIR="$build"
export RQLINSTANCE="M$(printf '%x' $$)"
unset RQLDBDFT KMXPATH
mkdir -p "$KMXPIPEROOT/TAVOSYS" "$KMXDEMO_DIR"
chmod 01777 "$KMXPIPEROOT" "$KMXPIPEROOT/TAVOSYS"
chmod 0755 "$KMXDEMO_DIR"
if [ "$(id -u)" = 0 ]; then
  id rqltest >/dev/null 2>&1 || useradd --system --user-group --no-create-home rqltest
  export KMXDEMO_OWNER=rqltest
fi
peer="kmj$(($$ % 100000))"
cleanup() {
  [ "$(id -u)" != 0 ] || userdel "$peer" >/dev/null 2>&1 || true
  # The extender instance goes first: the RQL instance is not dropped while it stands on it.
  kmxpath="$KMXDEMO_DIR/$RQLINSTANCE/kmxpath"
  [ "$(id -u)" != 0 ] || kmxpath="$KMXDEMO_DIR/$RQLINSTANCE.kmxpath"  # root installs beside the instance
  if [ -x "$kmxpath/bin/kmxidrop" ]; then
    KMXPATH="$kmxpath" "$kmxpath/bin/kmxidrop" "$RQLINSTANCE" >/dev/null 2>&1 || true
  fi
  "$build/bin/rql" instance stop "$RQLINSTANCE" >/dev/null 2>&1 || true
  "$build/bin/rql" instance drop "$RQLINSTANCE" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
"$src/scripts/main-job" >"$tmp/first.log" 2>&1 || {
  cat "$tmp/first.log"
  exit 1
}
cp "$tmp/inst/$RQLINSTANCE/imgdemo/main-job.out" "$tmp/first.out"
"$src/scripts/main-job" >"$tmp/second.log" 2>&1 || {
  cat "$tmp/second.log"
  exit 1
}
cat "$tmp/second.log"
# The same statements give the same results, but for the time-dependent import handles.
if ! diff <(grep -v '^rql sql' "$tmp/first.out") <(grep -v '^rql sql' "$tmp/inst/$RQLINSTANCE/imgdemo/main-job.out"); then
  echo "iudf_main_job: the second run printed other results than the first" >&2
  exit 1
fi
# An export onto the file the job exported, without overwriting: rql prints the warning with
# its message and state.
warned="$("$build/bin/rql" sql IMGDEMO "SELECT TAVOSYS.Content(PIC, 'gradient.gif', 0, 'GIF') FROM DEMO.PICTURES WHERE ID = 1" 2>&1)" ||
  { echo "iudf_main_job: the export onto an existing file failed: $warned" >&2; exit 1; }
printf '%s\n' "$warned" | grep -q '^SQL0462W  .*KMX0211W.*SQLSTATE=01H01$' ||
  { echo "iudf_main_job: rql printed no warning for the existing export file:" >&2; echo "$warned" >&2; exit 1; }

# Every statement the job echoes can be pasted back into a shell: run by one, each "rql sql"
# line gives the database and one statement, the CALLs with their double quotes.
calls=0
while IFS= read -r line; do
  got="$(bash -c "rql() { [ \$# = 3 ] && [ \"\$1\" = sql ] && printf '%s' \"\$3\"; }; $line")" ||
    { echo "iudf_main_job: the echoed line does not run as it stands: $line" >&2; exit 1; }
  case "$got" in
    'CALL "KMXIENBL.DLL!dbiEnable'*) calls=$((calls + 1)) ;;
    CALL*) echo "iudf_main_job: the echoed CALL lost its quotes: $got" >&2; exit 1 ;;
  esac
done < <(grep '^rql sql ' "$tmp/second.log")
[ "$calls" = 3 ] || { echo "iudf_main_job: $calls echoed enable CALLs ran back whole, not 3" >&2; exit 1; }

# The image directories and the server's logs are the owner's alone; a database user (an
# account added with "rql user add") reaches the server's socket and none of them.
instdir="$tmp/inst/$RQLINSTANCE"
owner="$(stat -c %U "$instdir/data")"
bad() {
  echo "iudf_main_job: $*" >&2
  exit 1
}
for d in imgdemo/import imgdemo/store imgdemo/temp imgdemo/export log; do
  [ "$(stat -c '%U %a' "$instdir/$d")" = "$owner 700" ] || bad "$d is $(stat -c '%U:%G %a' "$instdir/$d")"
done
for f in "$instdir"/log/*; do
  [ "$(stat -c %a "$f")" = 600 ] || bad "$f is $(stat -c %a "$f")"
done
if [ "$(id -u)" = 0 ]; then
  userdel "$peer" >/dev/null 2>&1 || true
  useradd --no-create-home --shell /usr/sbin/nologin "$peer"
  "$build/bin/rql" user add "$peer" >/dev/null
  ! id -nG "$peer" | tr ' ' '\n' | grep -qx "$(id -gn "$owner")" || bad "$peer is in the owner's group"
  for f in "$instdir/imgdemo/import/gradient.bmp" "$instdir"/log/*; do
    ! runuser -u "$peer" -- cat "$f" >/dev/null 2>&1 || bad "$peer reads $f"
  done
  ! runuser -u "$peer" -- ls "$instdir/imgdemo/import" >/dev/null 2>&1 || bad "$peer lists the import directory"
fi
# As root the job installed the tree where only root can write, beside the instance's directory
# and not inside it (its owner could swap it); a KMXPATH in the instance's directory is refused
# before anything is installed there.
if [ "$(id -u)" = 0 ]; then
  tree="$KMXDEMO_DIR/$RQLINSTANCE.kmxpath"
  for d in "$tree" "$tree/bin" "$tree/lib"; do
    read -r uid mode <<<"$(stat -c '%u %a' "$d")"
    [ "$uid" = 0 ] && [ $((8#$mode & 8#022)) = 0 ] || bad "$d is $(stat -c '%U:%G %a' "$d")"
  done
  [ ! -e "$instdir/kmxpath" ] || bad "the job installed into the instance's directory"
  if KMXPATH="$instdir/kmxpath" "$src/scripts/main-job" >"$tmp/inside.log" 2>&1; then
    bad "a KMXPATH in the instance's directory was taken"
  fi
  grep -q "can be changed by another account than root" "$tmp/inside.log" || bad "$(cat "$tmp/inside.log")"
  [ ! -e "$instdir/kmxpath" ] || bad "the refused job installed into the instance's directory"
fi

# The image query catalog of DEMO.PICTURES outlives a drop and a new create of the extender
# instance on the same data path: kmxidrop keeps the catalogs the database lists (and says so),
# and after kmxicrt and kmxstart the same search finds every catalogued image.
kmxpath="$instdir/kmxpath"
[ "$(id -u)" != 0 ] || kmxpath="$KMXDEMO_DIR/$RQLINSTANCE.kmxpath"
data="$instdir/kmxdata"
# The tools run as the job runs them, the request server with the job's image directories.
media="$instdir/imgdemo"
tools() {
  (cd "$tmp" && KMXPATH="$kmxpath" PATH="$kmxpath/bin:$PATH" RQLIMAGEPATH="$media/import" \
    RQLIMAGESTORE="$media/store" RQLIMAGETEMP="$media/temp" RQLIMAGEEXPORT="$media/export" "$@")
}
query() { "$build/bin/rql" sql IMGDEMO "$1"; }
# Runs a CALL of a catalog procedure and prints its result row (rql prints the outputs as one
# row, after a heading and a rule), which ends with the return code: anything but 0 fails.
catalog() {
  local out
  out="$(query "$1" 2>&1)" || bad "$1 failed: $out"
  [ "$(printf '%s\n' "$out" | sed -n 3p | awk '{print $NF}')" = 0 ] || bad "$1 answered: $out"
  printf '%s\n' "$out" | sed -n 3p
}
# The IDs of the rows the search ranks, in order of ID.
search() {
  query "SELECT CAST(T.ID AS VARCHAR(10)) || ':found' FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'DEMO.PICTURES', 'PIC')) AS S, DEMO.PICTURES T WHERE T.PIC = S.IMAGE_ID ORDER BY T.ID" |
    grep -o '[0-9]*:found' | tr '\n' ' ' || true
}
serve() {
  tools kmxstart >"$tmp/start.log" 2>&1 || bad "kmxstart failed: $(cat "$tmp/start.log")"
  tools kmxc enable IMGDEMO >"$tmp/enable.log" 2>&1 || bad "kmxc enable failed: $(cat "$tmp/enable.log")"
}
serve
catalog "CALL \"KMXQRPC.DLL!zVCREATECATALOG\"('DEMO.PICTURES', 'PIC', 0, ?, ?)" >/dev/null
handle="$(catalog "CALL \"KMXQRPC.DLL!zVOPENCATALOG\"('DEMO.PICTURES', 'PIC', 0, ?, ?, ?)" | awk '{print $1}')"
catalog "CALL \"KMXQRPC.DLL!zVADDFEATURE\"($handle, 'averagecolor', ?, ?)" >/dev/null
catalog "CALL \"KMXQRPC.DLL!zVCATALOGCOLUMN\"($handle, ?, ?)" >/dev/null
catalog "CALL \"KMXQRPC.DLL!zVCLOSECATALOG\"($handle, ?, ?)" >/dev/null
found="$(search)"
[ "$found" = "1:found 2:found " ] || bad "the search before the drop found '$found'"
tools kmxstop >/dev/null 2>&1 || bad "kmxstop failed"
tools kmxidrop "$RQLINSTANCE" >"$tmp/drop.log" 2>&1 || bad "kmxidrop failed: $(cat "$tmp/drop.log")"
echo y | tools kmxicrt "$RQLINSTANCE" "-q:$data" -r:47100,47110 >"$tmp/create.log" 2>&1 ||
  bad "kmxicrt failed: $(cat "$tmp/create.log")"
serve
found="$(search)"
tools kmxstop >/dev/null 2>&1 || true
[ "$found" = "1:found 2:found " ] || bad "after a drop and a new create the search found '$found'"
grep -q "keeps the image query catalogs of the databases in 'NODE0000/VEXO/IMGDEMO'" "$tmp/drop.log" ||
  bad "kmxidrop did not name the catalogs it kept: $(cat "$tmp/drop.log")"
echo "iudf_main_job: two runs passed with the same output; the owner's files are the owner's alone; the catalog outlived a drop and a new create"
