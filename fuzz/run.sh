#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset (clang, libFuzzer, address and undefined
# behaviour sanitizers) and runs each for a while, starting from its seed corpus. New
# interesting inputs go to a scratch corpus; crashes are written to the current
# directory as crash-*. Not part of CI's test command.
#
# Usage: fuzz/run.sh [seconds per target, default 180] [target ...]
# Without targets, every kmx_fuzz_target of fuzz/*/CMakeLists.txt runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-180}
shift || true
build=$root/build/fuzz

# target name and corpus directory of every kmx_fuzz_target (CORPUS is a path under the
# target's own directory, written ${CMAKE_CURRENT_SOURCE_DIR}/...)
declare -A corpus
while read -r dir file; do
  while read -r name cdir; do
    corpus[$name]=$dir/$cdir
  done < <(tr '\n' ' ' < "$file" | grep -o 'kmx_fuzz_target([^)]*)' |
           sed -E 's/kmx_fuzz_target\( *([A-Za-z0-9_]+) .*CORPUS +\$\{CMAKE_CURRENT_SOURCE_DIR\}\/([^ )]+) *\).*/\1 \2/')
done < <(for f in "$root"/fuzz/*/CMakeLists.txt; do echo "$(dirname "$f") $f"; done)

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${!corpus[@]}")

cmake --preset fuzz -S "$root" >/dev/null
cmake --build "$build" -j3 --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  cp "${corpus[$t]}"/* "$scratch"/ 2>/dev/null || true
  echo "== $t for ${secs}s"
  # -close_fd_mask=2 hides the decoders' own messages on the standard error stream.
  if ! "$build/bin/$t" -max_total_time="$secs" -max_len=4096 -close_fd_mask=2 "$scratch"; then
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
