#!/usr/bin/env bash
# The library benchmark: a folder of COUNT photos of 12 megapixels (the verification pictures enlarged to
# 4000 x 3000, JPEG quality 90, made by make_library under BUILD_DIR on the first run, never in the sources),
# indexed from scratch by `quorvex-cli index`, this build's program and OTHER_CLI (the previous main's) in turn,
# RUNS times each, so that the two meet the same machine state. Per run: pictures per second, wall seconds and
# peak memory (/usr/bin/time -v), with the load average beside it. Then, for each program, where the time of
# one picture goes, from `quorvex-cli analyze -v` over the first SHARE pictures: decoding (the whole per-picture
# time less the stages), the conversion into the engine's pixels, detection and the per-face networks (age,
# gender, features). Not part of CI.
#   bench/library/library_bench.sh BUILD_DIR OTHER_CLI [COUNT] [RUNS] [SHARE]
set -euo pipefail
build=$(realpath "${1:?usage: library_bench.sh BUILD_DIR OTHER_CLI [COUNT] [RUNS] [SHARE]}")
other=$(realpath "${2:?usage: library_bench.sh BUILD_DIR OTHER_CLI [COUNT] [RUNS] [SHARE]}")
count=${3:-200} runs=${4:-2} share=${5:-20}
ours="$build/bin/quorvex-cli"
sources=$(realpath "$(dirname "$0")/../../../shared/data/verify/img")
library="$build/library-bench/$count"
export QUORVEX_MODELS=${QUORVEX_MODELS:-$build/bin/models}

if [ ! -f "$library.made" ]; then
  mkdir -p "$library"
  "$build/bin/make_library" "$library" "$count" "$sources"
  touch "$library.made"
fi
echo "library: $count photos of 4000 x 3000, $(du -sm "$library" | cut -f1) MB; $(nproc) cores"

load() { cut -d' ' -f1-3 /proc/loadavg; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One index from scratch: "SECONDS PEAK_MB".
index_run() {
  rm -f "$scratch/index.sqlite"
  /usr/bin/time -v "$1" index --index "$scratch/index.sqlite" "$library" >/dev/null 2>"$scratch/time"
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.2f %.0f\n", s, kb / 1024 }' "$scratch/time"
}

for ((r = 1; r <= runs; r++)); do
  for name in ours other; do
    cli=$ours; [ "$name" = other ] && cli=$other
    read -r seconds peak < <(index_run "$cli")
    echo "run $r $name: $(awk -v n="$count" -v s="$seconds" 'BEGIN { printf "%.2f", n / s }') pictures/s," \
         "$seconds s, peak $peak MB (load $(load))"
  done
done

# Milliseconds per picture by stage, from the stage lines of analyze -v.
stages() {
  find "$library" -name '*.jpg' | sort | head -n "$share" | xargs "$1" analyze -v 2>&1 >/dev/null |
    awk -v n="$share" '
      /faces, [0-9]+ ms$/ { total += $(NF - 1) }
      /^载入数据耗时：/ { sub(/^[^：]*：/, ""); convert += $0 }
      /^检测人脸耗时：/ { sub(/^[^：]*：/, ""); detect += $0 }
      /^(检测年龄耗时|检测性别耗时|提取特征耗时)：/ { sub(/^[^：]*：/, ""); perface += $0 }
      END {
        decode = total - convert - detect - perface
        printf "%.0f ms a picture: decoding %.0f %%, conversion %.0f %%, detection %.0f %%, per-face networks %.0f %%",
               total / n, 100 * decode / total, 100 * convert / total, 100 * detect / total, 100 * perface / total
      }'
}
echo "ours:  $(stages "$ours") (load $(load))"
echo "other: $(stages "$other") (load $(load))"
