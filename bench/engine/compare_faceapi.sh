#!/usr/bin/env bash
# The whole analysis of the six demo pictures, ours against face-api's, in one run so that the ratio compares
# like with like on the same machine state. Ours: `quorvex-cli analyze --json` over the six pictures in one
# process (start-up, decoding and every face included). Face-api: `node peer.js` of the peer tool on the same
# pictures. Best of RUNS each, for the default threads and for one thread; the load average is printed beside
# each figure, since the machine is shared. Not part of CI.
#   bench/engine/compare_faceapi.sh BUILD_DIR PEER_DIR [RUNS]   (PEER_DIR: the peer tool, its packages installed)
set -euo pipefail
build=$(realpath "${1:?usage: compare_faceapi.sh BUILD_DIR PEER_DIR [RUNS]}")
peer=$(realpath "${2:?usage: compare_faceapi.sh BUILD_DIR PEER_DIR [RUNS]}")
runs=${3:-3}
demo=$(realpath "$(dirname "$0")/../../node_modules/@vladmandic/face-api/demo")
pictures=()
for i in 1 2 3 4 5 6; do pictures+=("$demo/sample$i.jpg"); done

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Wall time of one command in milliseconds; its output is dropped, a failure stops the script.
wall_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# One run of face-api: "WALL OWN", its whole process and its own time for the pictures (its per-picture totals
# summed: model load and warm-up left out).
peer_ms() {
  local start end own
  start=$(date +%s%N)
  own=$(cd "$peer" && node peer.js "${pictures[@]}" 2>/dev/null |
    node -e 'let t=0;require("fs").readFileSync(0,"utf8").trim().split("\n").forEach(l=>{t+=JSON.parse(l).ms.total});console.log(Math.round(t))')
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $own"
}

best() { printf '%s\n' "$@" | sort -n | head -1; }

ours=() ours_one=() peer_wall=() peer_own=()
for ((r = 1; r <= runs; r++)); do
  ours+=("$(wall_ms "$build/bin/quorvex-cli" analyze --json "${pictures[@]}")")
  ours_one+=("$(QUORVEX_THREADS=1 wall_ms "$build/bin/quorvex-cli" analyze --json "${pictures[@]}")")
  read -r wall own < <(peer_ms)
  peer_wall+=("$wall") peer_own+=("$own")
  echo "run $r: ours ${ours[-1]} ms, ours one thread ${ours_one[-1]} ms, face-api process ${peer_wall[-1]} ms," \
       "face-api pictures ${peer_own[-1]} ms (load $(load))"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
b_ours=$(best "${ours[@]}") b_one=$(best "${ours_one[@]}")
b_wall=$(best "${peer_wall[@]}") b_own=$(best "${peer_own[@]}")
echo "## best of $runs (load $(load)); face-api runs on one thread (wasm under Node)"
echo "ours, default threads ($(nproc) cores): $b_ours ms   one thread: $b_one ms"
echo "face-api: whole process $b_wall ms, its pictures alone $b_own ms"
echo "ratio, default threads: $(ratio "$b_wall" "$b_ours")x process to process," \
     "$(ratio "$b_own" "$b_ours")x face-api's pictures alone against our whole process"
echo "ratio, one thread:      $(ratio "$b_wall" "$b_one")x process to process," \
     "$(ratio "$b_own" "$b_one")x face-api's pictures alone against our whole process"
