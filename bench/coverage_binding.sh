#!/usr/bin/env bash
# The cost of coverage and of the Python binding on one 60 s run of the
# measurement program (best of N wall times, release build):
#   norvale-sim plain, norvale-sim --coverage, norvale.Board.run_for(60).
#   bench/coverage_binding.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
cmake --preset default >/dev/null
cmake --build --preset default --target norvale-sim norvale_py firmware >&2
sim=build/board/norvale-sim image=build/firmware/norvale.elf info=$(mktemp)
trap 'rm -f "$info" "$info.time"' EXIT
best() {  # best wall time of a command, in seconds
  local b=999 t
  for ((i = 0; i < rounds; i++)); do
    /usr/bin/time -f %e -o "$info.time" "$@" >/dev/null 2>&1
    t=$(tail -1 "$info.time")
    b=$(python3 -c "print(min($b, $t))")
  done
  echo "$b"
}
plain=$(best "$sim" --seconds 60 --quiet "$image")
cov=$(best "$sim" --seconds 60 --quiet --coverage "$info" "$image")
py=$(PYTHONPATH=build/python /usr/bin/python3 - "$image" "$rounds" <<'PY'
import sys, time
import norvale
best = 1e9
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    b = norvale.Board(sys.argv[1])
    b.run_for(60)
    best = min(best, time.perf_counter() - t0)
print(f"{best:.3f}")
PY
)
echo "60 s of virtual time, best of $rounds:"
echo "  norvale-sim             ${plain} s"
echo "  norvale-sim --coverage  ${cov} s   ($(python3 -c "print(f'{$cov/$plain:.2f}')")x)"
echo "  norvale.Board.run_for   ${py} s   ($(python3 -c "print(f'{$py/$plain:.2f}')")x, in-process, no process start)"
