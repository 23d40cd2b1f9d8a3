#!/usr/bin/env bash
# Fast-forward exactness at scale (takes minutes; CI runs it after the tests).
#
#  1. Long runs: the image for EXACTNESS_SECONDS (default 60) virtual seconds
#     on the default scenario, a random raw-sample table, scenarios/ramp.json
#     and scenarios/faults.json, each with and without fast-forward; console,
#     bus trace, LED trace, VCD and the summary (apart from its wall-time
#     fields and fast-forward's own report, so its cycle and instruction
#     counts too) must be identical.
#  2. A differential check over EXACTNESS_CASES (default 400) short random
#     scenarios and run lengths (board-exactness; see bench/exactness.cpp).
#
# Environment: EXACTNESS_SECONDS, EXACTNESS_CASES, EXACTNESS_SEED (default 1),
# EXACTNESS_JOBS (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
long_s=${EXACTNESS_SECONDS:-60}
cases=${EXACTNESS_CASES:-400}
seed=${EXACTNESS_SEED:-1}
jobs=${EXACTNESS_JOBS:-$(nproc)}

./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target norvale-sim board-exactness >&2
sim=build/board/norvale-sim
image=build/firmware/norvale.elf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A raw-sample table with a point every 20 to 500 ms of random bytes.
awk -v seed="$seed" -v until="$long_s" 'BEGIN {
  srand(seed); t = 0; printf "{\"raw\": {\"type\": \"table\", \"points\": [";
  for (n = 0; t <= until; n++) {
    printf "%s[%.6f, \"%02X %02X %02X %02X %02X\"]", (n ? ", " : ""), t,
      int(rand() * 256), int(rand() * 256), int(rand() * 256), int(rand() * 256), int(rand() * 256);
    t += 0.02 + rand() * 0.48;
  }
  print "]}}" }' >"$work/random_raw.json"

# One run; the VCD (about 2.4 MB a virtual second) goes through a pipe into
# its checksum instead of onto the disk.
run_one() {  # name mode scenario-args...
  local name=$1 mode=$2
  shift 2
  local out="$work/$name.$mode" extra=()
  [ "$mode" = full ] && extra=(--no-fast-forward)
  mkfifo "$out.vcd"
  sha256sum <"$out.vcd" >"$out.vcd.sum" &
  local sum_pid=$!
  "$sim" --seconds "$long_s" "${extra[@]}" "$@" --trace-bus "$out.bus" --trace-led "$out.led" --vcd "$out.vcd" \
    --summary "$out.json" "$image" >"$out.console" 2>"$out.err" || echo "exit status $?" >>"$out.err"
  wait "$sum_pid"
}

scenarios=(default random_raw ramp faults)
args_for() {
  case $1 in
    default) ;;
    random_raw) echo "--scenario $work/random_raw.json" ;;
    ramp) echo "--scenario scenarios/ramp.json" ;;
    faults) echo "--scenario scenarios/faults.json" ;;
  esac
}

echo "exactness: ${long_s} virtual s with and without fast-forward on: ${scenarios[*]}"
running=0
for s in "${scenarios[@]}"; do
  for mode in ff full; do
    # shellcheck disable=SC2046
    run_one "$s" "$mode" $(args_for "$s") &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
done
wait

status=0
for s in "${scenarios[@]}"; do
  bad=()
  for part in console bus led vcd.sum; do
    cmp -s "$work/$s.ff.$part" "$work/$s.full.$part" || bad+=("$part")
  done
  ./build/bench/board-exactness --same-summary "$work/$s.ff.json" "$work/$s.full.json" || bad+=(summary)
  for mode in ff full; do
    # The run's end line names its wall time; anything else on stderr is a report.
    grep -v '^norvale-sim: end: ' "$work/$s.$mode.err" >"$work/$s.$mode.reports" || true
    if [ -s "$work/$s.$mode.reports" ]; then
      bad+=("stderr of the $mode run: $(head -c 300 "$work/$s.$mode.reports")")
    fi
  done
  lines=$(wc -l <"$work/$s.ff.bus")
  cycles=$(grep -m1 '"cycles"' "$work/$s.ff.json" | tr -dc '0-9')
  if ((${#bad[@]})); then
    echo "exactness: $s: DIFFERS: ${bad[*]}"
    status=1
  else
    echo "exactness: $s: identical ($lines bus events, $cycles cycles)"
  fi
done

echo "exactness: differential check, $cases random cases"
./build/bench/board-exactness --cases "$cases" --seed "$seed" --jobs "$jobs" || status=1
exit "$status"
