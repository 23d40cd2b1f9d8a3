#!/usr/bin/env bash
# Board speed and firmware pass rate benchmarks (not part of the tests).
#
#   ./scripts/bench.sh [--before REV|DIR] [--rounds N] [board-bench options: --seconds N --slow-seconds M ...]
#
# Runs board-bench (speed with and without fast-forward on the default
# scenario, the ramp scenario and a 10 kHz interrupt image; blocks and
# stores a pass; the firmware's pass rate). Then, when qemu-system-arm is
# installed (this script installs it; the tests never need it), times the
# board against QEMU's Cortex-M4 reference machine (mps2-an386) on the same
# images, alternating runs: a compute-bound image (about 315 million
# instructions, semihosting exit) and a 100 kHz SysTick image (a million
# interrupts; QEMU under -icount at about the board's instruction rate).
# With --before, also times the same workloads through norvale-sim with an
# earlier board (a git revision, built once into build-bench/<commit>, or a
# build directory), alternating runs of both builds in this one run (best of
# --rounds, default 3), and prints the ratios of virtual seconds per wall
# second and per CPU second.
#
# Every run (with --before or not) also measures what each output option
# costs over a plain run of the same build on the default 60 s run (CPU
# time, best of --rounds, plain and option runs alternating): --summary,
# --vcd, --trace-bus, --profile, --report, --console-log and a debugger
# attached (--gdb, resumed by bench/gdb_attached.py), against the goals
# (at most x1.15, the VCD x1.30); with --before for both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
before="" rounds=3 args=()
while (($#)); do
  case $1 in
    --before) before=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
./scripts/setup.sh
# The bench's own tool: QEMU, to compare the board's speed with (not for the tests).
if ! command -v qemu-system-arm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      qemu-system-arm; } >&2 || echo "bench: qemu-system-arm could not be installed; no comparison with QEMU" >&2
fi
cmake --preset default >/dev/null
cmake --build --preset default --target board-bench memory-bench norvale-sim bench_images >&2
./build/bench/board-bench "${args[@]}"
./build/bench/memory-bench

# Best user + system time of a run, in seconds.
cpu_time() {
  local c
  c=$( { /usr/bin/env TIMEFORMAT='%U %S' bash -c 'time "$@" >/dev/null 2>&1' _ "$@"; } 2>&1 | tail -1)
  awk -v c="$c" 'BEGIN { split(c, p, " "); printf "%.4f\n", p[1] + p[2] }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a ? b : a) }'; }

compute=build/bench/compute_short.elf
irq100k=build/bench/irq100k.elf
if command -v qemu-system-arm >/dev/null; then
  qemu=(qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none
        -semihosting-config enable=on,target=native)
  echo
  echo "the board against QEMU (mps2-an386), CPU time, best of $rounds alternating runs:"
  for w in "compute-bound, 315 M instructions|$compute|" "100 kHz SysTick, 1 M interrupts|$irq100k|-icount shift=6"; do
    IFS='|' read -r name img qopts <<<"$w"
    b=1e9 q=1e9
    for ((r = 0; r < rounds; r++)); do
      b=$(min "$b" "$(cpu_time ./build/board/norvale-sim --semihosting --quiet "$img")")
      # shellcheck disable=SC2086
      q=$(min "$q" "$(cpu_time "${qemu[@]}" $qopts -kernel "$img")")
    done
    awk -v n="$name" -v b="$b" -v q="$q" 'BEGIN {
      printf "  %-34s: board %6.3f s, QEMU %6.3f s: the board takes x%.2f QEMU'"'"'s time\n", n, b, q, b / q }'
    case $name in
      100*) awk -v b="$b" 'BEGIN { printf "  %-34s: %.3f us (the interrupt and the work between two)\n", "board, per 100 kHz tick", b }' ;;
    esac
  done
fi

new_sim=build/board/norvale-sim
image=build/firmware/norvale.elf
irq=build/bench/irq10k.elf
old_sim=""
if [ -z "$before" ]; then
  :
elif [ -x "$before/board/norvale-sim" ]; then
  old_sim=$before/board/norvale-sim
else
  commit=$(git rev-parse --verify "$before^{commit}")
  dir=build-bench/$commit
  if [ ! -x "$dir/build/board/norvale-sim" ]; then
    echo "bench: building the board at $before ($commit) in $dir" >&2
    rm -rf "$dir" && mkdir -p "$dir"
    git archive "$commit" | tar -x -C "$dir"
    (cd "$dir" && cmake --preset default >/dev/null && cmake --build --preset default --target norvale-sim >&2)
  fi
  old_sim=$dir/build/board/norvale-sim
fi

# Best wall and CPU time of a run, in seconds: "wall cpu".
best=""
time_run() {
  local t0 t1 c
  t0=$(date +%s.%N)
  c=$( { /usr/bin/env TIMEFORMAT='%U %S' bash -c 'time "$@" >/dev/null 2>&1' _ "$@"; } 2>&1 | tail -1)
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v c="$c" 'BEGIN { split(c, p, " "); printf "%.4f %.4f\n", b - a, p[1] + p[2] }'
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# CPU seconds of a run with a debugger attached that resumes it to the end.
gdb_run() {
  /usr/bin/python3 bench/gdb_attached.py "$@" | awk '{ printf "0 %.4f\n", $1 + $2 }'
}

# What each output option costs on the default 60 s run, as CPU time over
# the plain run's, for each build given (plain and option runs alternating).
options_table() {
  local -a sims=("$@") names=(plain summary vcd trace-bus profile report console-log gdb)
  declare -A best
  local r s n t
  for ((r = 0; r < rounds; r++)); do
    for n in "${names[@]}"; do
      for s in "${!sims[@]}"; do
        local sim=${sims[$s]}
        case $n in
          plain) t=$(time_run "$sim" --seconds 60 "$image") ;;
          gdb) t=$(gdb_run "$sim" --seconds 60 "$image") ;;
          *) t=$(time_run "$sim" --seconds 60 "--$n" "$out/opt.$s.$n" "$image") ;;
        esac
        t=${t#* }
        best[$s.$n]=$(awk -v a="${best[$s.$n]:-1e9}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
      done
    done
  done
  echo
  if ((${#sims[@]} > 1)); then
    echo "output options on the default 60 s run, CPU time over the plain run's, best of $rounds (before -> after; goal):"
  else
    echo "output options on the default 60 s run, CPU time over the plain run's, best of $rounds (goal):"
  fi
  for n in "${names[@]:1}"; do
    local goal=1.15 line=""
    [ "$n" = vcd ] && goal=1.30
    for s in "${!sims[@]}"; do
      line+=$(awk -v o="${best[$s.$n]}" -v b="${best[$s.plain]}" 'BEGIN { printf "x%.2f", o / b }')
      ((s + 1 < ${#sims[@]})) && line+=" -> "
    done
    local label="--$n"
    [ "$n" = gdb ] && label="--gdb (attached)"
    printf "  %-18s: %s (x%s)\n" "$label" "$line" "$goal"
  done
  for s in "${!sims[@]}"; do
    awk -v s="${sims[$s]}" -v b="${best[$s.plain]}" 'BEGIN { printf "  plain run of %s: %.3f CPU s\n", s, b }'
  done
}

if [ -z "$old_sim" ]; then
  options_table "$new_sim"
  exit 0
fi
options_table "$old_sim" "$new_sim"
workloads=(
  "default, fast-forward on|60|--seconds 60 $image"
  "default, fast-forward off|5|--seconds 5 --no-fast-forward $image"
  "ramp, fast-forward on|60|--seconds 60 --scenario scenarios/ramp.json $image"
  "10 kHz interrupts, fast-forward on|10|--seconds 10 $irq"
  "10 kHz interrupts + --summary|10|--seconds 10 --summary $out/i.json $irq"
  "compute-bound (semihosting exit)|25.838|--semihosting $compute"
  "100 kHz SysTick (semihosting exit)|10|--semihosting $irq100k"
)
echo
echo "before ($before) and after, best of $rounds alternating runs:"
declare -A cpu_old cpu_new
for w in "${workloads[@]}"; do
  IFS='|' read -r name virt cmd <<<"$w"
  ob_w=1e9 ob_c=1e9 nb_w=1e9 nb_c=1e9
  for ((r = 0; r < rounds; r++)); do
    # shellcheck disable=SC2086
    read -r w_o c_o < <(time_run "$old_sim" $cmd)
    # shellcheck disable=SC2086
    read -r w_n c_n < <(time_run "$new_sim" $cmd)
    ob_w=$(awk -v a="$ob_w" -v b="$w_o" 'BEGIN { print (b < a ? b : a) }')
    ob_c=$(awk -v a="$ob_c" -v b="$c_o" 'BEGIN { print (b < a ? b : a) }')
    nb_w=$(awk -v a="$nb_w" -v b="$w_n" 'BEGIN { print (b < a ? b : a) }')
    nb_c=$(awk -v a="$nb_c" -v b="$c_n" 'BEGIN { print (b < a ? b : a) }')
  done
  cpu_old[$name]=$ob_c cpu_new[$name]=$nb_c
  awk -v n="$name" -v v="$virt" -v ow="$ob_w" -v oc="$ob_c" -v nw="$nb_w" -v nc="$nb_c" 'BEGIN {
    printf "  %-34s: before %7.1f, after %7.1f virtual s per wall s (x%.2f); per CPU s %7.1f -> %7.1f (x%.2f)\n",
      n, v / ow, v / nw, ow / nw, v / oc, v / nc, oc / nc }'
done

# What each output option costs: CPU time against the plain run of the same build.
echo
echo "output options, CPU time over the plain run's (before -> after):"
for w in "${workloads[@]}"; do
  IFS='|' read -r name _ _ <<<"$w"
  case $name in
    "default + "*) base="default, fast-forward on" ;;
    "10 kHz interrupts + "*) base="10 kHz interrupts, fast-forward on" ;;
    *) continue ;;
  esac
  awk -v n="$name" -v o="${cpu_old[$name]}" -v ob="${cpu_old[$base]}" -v c="${cpu_new[$name]}" -v cb="${cpu_new[$base]}" \
    'BEGIN { printf "  %-34s: x%.2f -> x%.2f\n", n, o / ob, c / cb }'
done
