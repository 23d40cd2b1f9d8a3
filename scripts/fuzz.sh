#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and UBSan)
# and runs each for SECONDS (default 60), all at once, one process each.
#
#   ./scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Each target starts from its seed corpus in fuzz/corpus/NAME and keeps what
# it finds in build-fuzz/corpus/NAME (not in the tree); a finding is written
# to build-fuzz/findings/ and makes the script fail. At the end it prints,
# per target, the inputs run, the coverage reached and the corpus size.
# FUZZ_FLAGS adds libFuzzer options (e.g. FUZZ_FLAGS="-max_len=65536").
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
./scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
out=build-fuzz
if (($# > 0)); then targets=("$@"); else mapfile -t targets < <(grep -v '^$' "$out/fuzz/targets.txt"); fi
mkdir -p "$out/findings" "$out/logs"

pids=()
for t in "${targets[@]}"; do
  [ -x "$out/fuzz/fuzz-$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$out/corpus/$t"
  extra=()
  [ -f "fuzz/dict/$t.dict" ] && extra+=("-dict=fuzz/dict/$t.dict")
  # The real image is a good seed for the loader (not kept in the tree).
  [ "$t" = elf ] && [ -f build/firmware/norvale.elf ] && cp -n build/firmware/norvale.elf "$out/corpus/$t/" || true
  # shellcheck disable=SC2086
  "$out/fuzz/fuzz-$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/findings/$t-" "${extra[@]}" ${FUZZ_FLAGS:-} \
    "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

printf '%-12s %14s %10s %10s %10s  %s\n' target executions "exec/s" coverage features result
for t in "${targets[@]}"; do
  log="$out/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  grep -q -E '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|Test unit written' "$log" && result="FINDING (see $log)"
  printf '%-12s %14s %10s %10s %10s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
