#!/usr/bin/env bash
# Runs the JBIG and ABIC fuzz targets (both decoders and the round trip) for a while each (default 180 s), starting
# from their seed corpora; new interesting inputs go to a scratch corpus, crashes to the
# current directory. Needs a build configured with -DKMX_FUZZ=ON and clang, e.g.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKMX_FUZZ=ON && cmake --build build-fuzz \
#     --target jbig_decode_fuzz abic_decode_fuzz jbig_roundtrip_fuzz
# Usage: fuzz/ccr/run_arith_fuzz.sh <build dir> [seconds per target]
set -euo pipefail
build=${1:?build directory}
secs=${2:-180}
here=$(cd "$(dirname "$0")" && pwd)
for t in jbig_decode abic_decode jbig_roundtrip; do
  scratch=$(mktemp -d)
  cp "$here/corpus/$t"/* "$scratch"/
  # -close_fd_mask=2 hides the decoders' refusal messages on the standard error stream.
  "$build/bin/${t}_fuzz" -max_total_time="$secs" -max_len=4096 -close_fd_mask=2 "$scratch"
  rm -rf "$scratch"
done
