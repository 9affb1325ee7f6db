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
cleanup() {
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
echo "iudf_main_job: two runs passed with the same output"
