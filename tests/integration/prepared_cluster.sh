#!/bin/sh
# prepared_cluster.sh setup|cleanup RQL DIR NAME: the cluster that the throw-away instances of a
# CTest run copy instead of each running initdb (rql instance create --cluster-from): the stopped
# instance NAME in DIR/inst, its registry in DIR/registry; its cluster is DIR/inst/NAME/data.
#
# Several CTest runs of one build tree may run at once and share it: each run's setup records
# the run (its CTest process, the parent of this script) in DIR.runs, a directory of this
# account's own, and cleanup takes the record away; the cluster is made afresh (what an
# interrupted run left goes) only when no other run is using it, and removed only by the last
# run's cleanup. Both steps hold the lock DIR.runs/lock, so that no run copies the cluster while
# another one makes or removes it.
set -eu
action=$1 rql=$2 dir=$3 name=$4
case "$dir" in
/tmp/?*) ;;
*) echo "prepared_cluster: $dir is not under /tmp" >&2; exit 2 ;;
esac
export RQLREGISTRY="$dir/registry" RQLINSTANCE="$name" KMXPIPEROOT="$dir/pipes"
runs="$dir.runs"
run=$PPID
drop() {
  if [ -d "$dir/registry" ] && [ ! -L "$dir" ]; then
    "$rql" instance stop "$name" >/dev/null 2>&1 || true
    "$rql" instance drop "$name" >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
# The runs' directory: made here, or made by this account before; never another account's
# (or a link), since the lock and the records are written into it.
mkdir -m 0700 "$runs" 2>/dev/null || true
if [ -L "$runs" ] || [ ! -d "$runs" ] || [ "$(stat -c %u "$runs")" != "$(id -u)" ]; then
  echo "prepared_cluster: $runs is not a directory of this account" >&2
  exit 2
fi
exec 9>"$runs/lock"
flock 9
# Records of runs that ended without their cleanup are forgotten.
others=0
for record in "$runs"/run.*; do
  [ -e "$record" ] || continue
  pid=${record##*.}
  if [ "$pid" = "$run" ]; then continue; fi
  if kill -0 "$pid" 2>/dev/null; then others=$((others + 1)); else rm -f "$record"; fi
done
case "$action" in
setup)
  if [ "$others" -eq 0 ] || [ ! -f "$dir/ready" ]; then
    if [ "$others" -ne 0 ]; then
      echo "prepared_cluster: another run's cluster in $dir is not ready" >&2
      exit 1
    fi
    drop
    mkdir -m 0755 "$dir"
    owner=
    [ "$(id -u)" = 0 ] && owner="--owner rqltest"
    # shellcheck disable=SC2086
    "$rql" instance create "$name" --dir "$dir/inst" $owner
    test -f "$dir/inst/$name/data/PG_VERSION"
    : >"$dir/ready"
  fi
  : >"$runs/run.$run"
  ;;
cleanup)
  rm -f "$runs/run.$run"
  if [ "$others" -eq 0 ]; then drop; fi
  ;;
*) echo "usage: prepared_cluster.sh setup|cleanup RQL DIR NAME" >&2; exit 2 ;;
esac
