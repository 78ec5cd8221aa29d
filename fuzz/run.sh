#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer and runs it.
#
#   fuzz/run.sh <decode|roundtrip|api_decode|match|framed|blocks> <seconds> [workers]
#
# The run starts from the committed corpus (and, for decode, the stream files
# of tests/files) and keeps what it finds in build-fuzz/corpus/<target>, so
# the committed corpus is never written. Crashing inputs land in
# build-fuzz/artifacts/<target>/; copy each into fuzz/regressions/<target>/
# once it is fixed, so that the replay test keeps it. Each worker runs for the
# given time; its log is build-fuzz/logs/<target>/fuzz-<n>.log.
set -euo pipefail
target=${1:?target: decode, roundtrip, api_decode, match, framed or blocks}
seconds=${2:?seconds}
workers=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq clang >/dev/null
fi
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOZIDU_FUZZ=ON -DVOZIDU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "fuzz_$target" -j8 >/dev/null

seeds=("$root/fuzz/corpus/$target")
[ "$target" = decode ] && seeds+=("$root/tests/files")
mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs/$target"
cd "$build/logs/$target"
# The match modes allocate up to 47 MB per encoder or decoder, beside 64 MiB
# of tables each; the sanitizers' quarantine holds freed blocks for a while.
exec "$build/fuzz/fuzz_$target" -max_len=8192 -timeout=30 -rss_limit_mb=6144 \
  -max_total_time="$seconds" -print_final_stats=1 \
  -workers="$workers" -jobs="$workers" \
  -artifact_prefix="$build/artifacts/$target/" \
  "$build/corpus/$target" "${seeds[@]}"
