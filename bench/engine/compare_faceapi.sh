#!/usr/bin/env bash
# Times our detectors and the reference's (face-api on tfjs, via the peer tool) in one run, so that the
# ratios compare like with like on the same machine state. Not part of CI.
#   bench/engine/compare_faceapi.sh BUILD_DIR PEER_DIR   (PEER_DIR: the peer tool, its packages installed)
set -euo pipefail
build=${1:?usage: compare_faceapi.sh BUILD_DIR PEER_DIR}
peer=${2:?usage: compare_faceapi.sh BUILD_DIR PEER_DIR}
filter='BM_(PeakFma|SsdForward|TinyForward)|BM_Detect/1/1/|BM_Track/1/'
echo "## ours, every core"
"$build/bin/engine_bench" --benchmark_filter="$filter" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo "## ours, one thread (as the wasm backend)"
QUORVEX_THREADS=1 "$build/bin/engine_bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
echo "## face-api"
for backend in wasm; do
  (cd "$peer" && node bench-nets.js --backend "$backend" --reps 10)
done
