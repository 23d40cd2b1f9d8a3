#!/usr/bin/env bash
# Soak check (not part of the tests): the real image on the board for 600
# virtual seconds of random raw samples, every burst read checked against the
# sample the sensor holds and every value line against the host decode.
#
#   ./scripts/soak.sh [SECONDS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
seed=${2:-1}
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target soak >/dev/null
exec ./build/bench/soak --seconds "$seconds" --seed "$seed"
