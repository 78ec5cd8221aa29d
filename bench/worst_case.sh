#!/usr/bin/env bash
# Times encoding and decoding of every file in a directory (see
# worst_case_inputs.py) with each match mode, one run at a time on one core
# (CORE, default 0), keeping the fastest of REPEAT runs (default 1).
#
#   bench/worst_case.sh <program> <directory> [modes]
#
# Prints: file, mode, encode seconds, decode seconds, encode MB/s (MiB of
# input per second), stream size; a decode that does not restore the input
# is marked MISMATCH.
set -euo pipefail
program=$1
dir=$2
modes=${3:-"1 2 3 4 5"}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
core=${CORE:-0}
repeat=${REPEAT:-1}

seconds() {  # runs the command REPEAT times, prints the least wall time in seconds
  local start end t best=
  for _ in $(seq "$repeat"); do
    start=$(date +%s.%N)
    taskset -c "$core" "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

printf '%-14s %4s %9s %9s %9s %10s\n' file mode enc_s dec_s enc_MB/s stream
for f in "$dir"/*; do
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  for m in $modes; do
    enc=$(seconds "$program" -m"$m" "$f" "$scratch/s")
    dec=$(seconds "$program" -d "$scratch/s" "$scratch/o")
    cmp -s "$f" "$scratch/o" || name="$name MISMATCH"
    rate=$(echo "scale=3; $size / ($enc * 1048576)" | bc)
    printf '%-14s %4s %9.2f %9.2f %9s %10s\n' "$name" "$m" "$enc" "$dec" "$rate" \
      "$(stat -c %s "$scratch/s")"
  done
done
