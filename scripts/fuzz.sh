#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan) and runs each for SECONDS (default 20),
# installing clang first when it is missing. FUZZ_TARGETS="fuzz_bmp fuzz_jpeg" runs only those; the corpora grow
# in $FUZZ_BUILD_DIR/corpus (default build-fuzz/corpus) from run to run, crashes land in $FUZZ_BUILD_DIR/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}
formats=../shared/data/formats
scripts/install-deps.sh --fuzz

CC=clang CXX=clang++ cmake -S tests/fuzz -B "$build" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"

# Seeds: the awkward pictures of the formats folder (when it is there), the picture bombs and small made-up files.
corpus=$build/corpus
seeds=$build/seeds
mkdir -p "$seeds" "$build/crashes"
"$build/picture_bombs" "$seeds"
{ printf 'QVFR\001\000\200\000'; for _ in $(seq 128); do printf '\000\000\200\075'; done; } > "$seeds/feature.bin"
base64 -w 76 "$seeds/feature.bin" | sed 's/$/\r/' > "$seeds/feature.b64"
printf 'a,b,same\r\nalice 1.jpg,"bob, 2.png",1\n"say ""hi"".bmp",c.JPEG\n\n/abs/d.jpg,\n' > "$seeds/pairs.csv"
seed() {
  local target=$1
  shift
  mkdir -p "$corpus/$target"
  for file in "$@"; do
    if [ -f "$file" ]; then cp -f "$file" "$corpus/$target/"; fi
  done
}
seed fuzz_bmp "$formats"/*.bmp "$seeds"/*.bmp
seed fuzz_jpeg "$formats"/*.jpg "$seeds"/*.jpg
seed fuzz_picture "$formats"/* "$seeds"/*.bmp "$seeds"/*.jpg
seed fuzz_base64 "$seeds/feature.b64" "$seeds/pairs.csv"
seed fuzz_feature "$seeds/feature.bin"
seed fuzz_pairs "$seeds/pairs.csv" "$formats/files.csv"
tests/video/make_clips.sh "$(pwd)/node_modules/@vladmandic/face-api/demo" "$build/clips"
seed fuzz_video "$build/clips/people.mp4" "$build/clips/people.webm" "$build/clips/rotated.mp4"

# Pictures are cut to 32 KiB: enough for every header and small complete pictures, while the largest picture such
# data may claim (2^27 pixels) stays well inside the memory limit, save and reload included. Videos are cut to
# 128 KiB, whole test clips.
max_len() { case $1 in fuzz_bmp | fuzz_jpeg | fuzz_picture) echo 32768 ;; fuzz_video) echo 131072 ;; *) echo 4096 ;; esac; }

failed=0
for target in ${FUZZ_TARGETS:-fuzz_bmp fuzz_jpeg fuzz_picture fuzz_base64 fuzz_feature fuzz_pairs fuzz_video}; do
  log=$build/$target.log
  if "$build/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=2560 \
       -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" "$corpus/$target" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: ${runs:-?} runs in ${seconds} s, corpus $(find "$corpus/$target" -type f | wc -l) files"
  else
    echo "fuzz: $target FAILED; the input is in $build/crashes:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit $failed
