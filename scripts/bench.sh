#!/usr/bin/env bash
# Board speed and firmware pass rate benchmarks (not part of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target board-bench memory-bench
./build/bench/board-bench "$@"
./build/bench/memory-bench
