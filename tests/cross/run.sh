#!/usr/bin/env bash
# Builds the codec and its tests for other processors with Debian's cross
# compilers and runs them under qemu-user: the unit and fast-path tests,
# the golden table, the exact streams, a round trip of every setting through
# the program, the framed files and the committed stream files. Then the
# golden table's streams cross between machines both ways: each target
# decodes the streams the native build wrote, and the native build decodes
# the target's, every file checked against the table's checksums.
#
#   tests/cross/run.sh [native build directory [target...]]
#
# The native build directory (default: build) must hold a built
# tests/vozidu_golden_tests. Targets: s390x-linux-gnu (64-bit IBM Z,
# big-endian) and aarch64-linux-gnu (64-bit ARM), both by default.
# Needs the Debian packages g++-<target>, qemu-user and googletest (whose
# sources in /usr/src/googletest are built for each target once).
# VOZIDU_CROSS_DIR (default: build-cross) holds the builds, VOZIDU_CROSS_JOBS
# (default: 2) is the build's parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(cd "${1:-$root/build}" && pwd)
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(s390x-linux-gnu aarch64-linux-gnu)
out=${VOZIDU_CROSS_DIR:-$root/build-cross}
jobs=${VOZIDU_CROSS_JOBS:-2}
mkdir -p "$out"
out=$(cd "$out" && pwd)

golden_native="$native/tests/vozidu_golden_tests"
[ -x "$golden_native" ] || { echo "run.sh: no $golden_native; build the native tests first" >&2; exit 1; }

# The tests of each target program that need nothing but the program itself
# (the ones left out start other tools, or execute the program directly,
# which needs the emulator registered with the kernel).
# The match model's three longest comparisons with the literal model, and
# the sorted predictions' with the online model, take over a minute under
# the emulator and stay native; the golden table runs the match model on
# every kind of data there.
unit_filter='-CommandLine.*:Long*:MatchModel.MatchesTheLiteralModelOnTheCraftedChains'
unit_filter+=':MatchModel.MatchesTheLiteralModelOnEveryKindOfData'
unit_filter+=':SortedMatch.PredictsWhatTheOnlineModelDoes'
unit_filter+=':MatchModel.MatchesTheLiteralModelAcrossManySlidesOfSmallWindows'
# The lockstep of the fast model steps with the plain one compares the whole
# 48 MiB tables at every block, minutes under the emulator; the golden table
# runs both fast paths there.
fast_filter='-ModelStepLockstep.*'
e2e_filter='ExactStreams.*:HandMadeStreams.*:RoundTrip.*:Determinism.*'
# The framed files: their checksum, trailer and reader.
framing_filter='Checksum.*:Trailer.*:FramedEncode.*:Reader.*'

echo "== native: writing the golden streams"
rm -rf "$out/streams" && mkdir -p "$out/streams/native"
VOZIDU_GOLDEN_STREAMS_TO="$out/streams/native" "$golden_native" \
  --gtest_filter=GoldenStreams.EverySettingOnEveryInputMatchesTheTableDecodesAndIsWellFormed --gtest_brief=1

for target in "${targets[@]}"; do
  cpu=${target%%-*}
  run=(qemu-"$cpu" -L /usr/"$target")
  dir="$out/$target"
  echo "== $target: building"
  if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$target.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null
    cmake --build "$dir/gtest-build" -j "$jobs" >/dev/null
    cmake --install "$dir/gtest-build" >/dev/null
  fi
  # The tests are listed at run time, not by running each program under the
  # emulator at build time.
  cmake -S "$root" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$target.cmake" \
    -DGTest_DIR="$dir/gtest/lib/cmake/GTest" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
    -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >/dev/null
  cmake --build "$dir/build" -j "$jobs" \
    --target vozidu vozidu_tests vozidu_fast_path_tests vozidu_golden_tests vozidu_e2e_tests vozidu_file_tests vozidu_api_tests >/dev/null
  t="$dir/build/tests"
  mkdir -p "$out/streams/$target"
  echo "== $target: unit tests"
  "${run[@]}" "$t/vozidu_tests" --gtest_filter="$unit_filter" --gtest_brief=1
  echo "== $target: fast paths against the plain rules"
  "${run[@]}" "$t/vozidu_fast_path_tests" --gtest_filter="$fast_filter" --gtest_brief=1
  echo "== $target: golden table, its streams written and the native build's decoded"
  VOZIDU_GOLDEN_STREAMS_TO="$out/streams/$target" VOZIDU_GOLDEN_STREAMS_FROM="$out/streams/native" \
    "${run[@]}" "$t/vozidu_golden_tests" --gtest_brief=1
  echo "== $target: exact streams and round trips"
  "${run[@]}" "$t/vozidu_e2e_tests" --gtest_filter="$e2e_filter" --gtest_brief=1
  echo "== $target: framed files"
  "${run[@]}" "$t/vozidu_api_tests" --gtest_filter="$framing_filter" --gtest_brief=1
  echo "== $target: committed stream files"
  "${run[@]}" "$t/vozidu_file_tests" --gtest_brief=1
  echo "== native: decoding the streams of $target"
  VOZIDU_GOLDEN_STREAMS_FROM="$out/streams/$target" "$golden_native" \
    --gtest_filter=GoldenStreams.StreamFilesOfAnotherBuildAreTheTabledStreamsAndDecode --gtest_brief=1
done
echo "== cross tests passed: ${targets[*]}"
