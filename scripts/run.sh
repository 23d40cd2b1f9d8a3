#!/usr/bin/env bash
# Builds the firmware image and the simulated board, then runs the image on
# the board with its console on this terminal, paced to real time.
# Extra arguments go to norvale-sim (e.g. --seconds 10, --sample "00 7B 80 17 40").
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >&2
cmake --preset default >&2
cmake --build --preset default >&2
exec ./build/board/norvale-sim --realtime "$@" build/firmware/norvale.elf
