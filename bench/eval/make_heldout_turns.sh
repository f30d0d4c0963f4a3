#!/usr/bin/env bash
# Makes a held-out set for eval_robust from faces that no detection rule was fitted on: every 7th of the
# distractor crops (../shared/data/distractors, other people than the dev sets), 200 of them, turned 90, 180
# and 270 degrees clockwise and greyed as the dev sets' variants are, each paired with its original (same
# person) and with the next crop's original (another person).
#
#   bench/eval/make_heldout_turns.sh OUT_DIR
#   QUORVEX_THREADS=1 build/bin/eval_robust --pairs OUT_DIR/pairs.csv --no-upright
#
# The crops' people belong to neither half, so eval_robust reports them as half "?".
set -euo pipefail
out=${1:?usage: make_heldout_turns.sh OUT_DIR}
source_dir="$(cd "$(dirname "$0")/../../.." && pwd)/shared/data/distractors/img"
mkdir -p "$out/img"
mapfile -t crops < <(find "$source_dir" -maxdepth 1 -name '*.jpg' -printf '%f\n' | LC_ALL=C sort | awk 'NR % 7 == 1' | head -n 200)
declare -A filters=([rot90]=transpose=1 [rot180]=hflip,vflip [rot270]=transpose=2 [grey]=format=gray)
{
  echo "a,b,same,variant"
  for i in "${!crops[@]}"; do
    crop=${crops[$i]}
    other=${crops[$(((i + 1) % ${#crops[@]}))]}
    for variant in rot90 rot180 rot270 grey; do
      picture="img/${crop%.jpg}__$variant.jpg"
      ffmpeg -loglevel error -y -i "$source_dir/$crop" -vf "${filters[$variant]}" -q:v 2 "$out/$picture"
      echo "$source_dir/$crop,$picture,1,$variant"
      echo "$source_dir/$other,$picture,0,$variant"
    done
  done
} >"$out/pairs.csv"
echo "$out/pairs.csv: $((${#crops[@]} * 8)) pairs"
