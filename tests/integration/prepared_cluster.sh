#!/bin/sh
# prepared_cluster.sh setup|cleanup RQL DIR NAME: the cluster that the throw-away instances of one
# CTest run copy instead of each running initdb (rql instance create --cluster-from). setup makes
# DIR afresh (what an interrupted run left goes) with the stopped instance NAME in DIR/inst, its
# registry in DIR/registry; its cluster is DIR/inst/NAME/data. cleanup drops it and removes DIR.
set -eu
action=$1 rql=$2 dir=$3 name=$4
case "$dir" in
/tmp/?*) ;;
*) echo "prepared_cluster: $dir is not under /tmp" >&2; exit 2 ;;
esac
export RQLREGISTRY="$dir/registry" RQLINSTANCE="$name" KMXPIPEROOT="$dir/pipes"
drop() {
  if [ -d "$dir/registry" ] && [ ! -L "$dir" ]; then
    "$rql" instance stop "$name" >/dev/null 2>&1 || true
    "$rql" instance drop "$name" >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
case "$action" in
setup)
  drop
  mkdir -m 0755 "$dir"
  owner=
  [ "$(id -u)" = 0 ] && owner="--owner rqltest"
  # shellcheck disable=SC2086
  "$rql" instance create "$name" --dir "$dir/inst" $owner
  test -f "$dir/inst/$name/data/PG_VERSION"
  ;;
cleanup) drop ;;
*) echo "usage: prepared_cluster.sh setup|cleanup RQL DIR NAME" >&2; exit 2 ;;
esac
