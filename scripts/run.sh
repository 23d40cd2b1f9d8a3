#!/usr/bin/env bash
# Builds the firmware image and the simulated board (only what the run needs,
# not the tests), then runs the image on the board with its console on this
# terminal, paced to real time. On a terminal the run starts on a clear screen
# (the firmware paints from the top left); norvale-sim leaves the cursor below
# what the firmware painted, with its end line, however the run ends.
# Extra arguments go to norvale-sim (e.g. --seconds 10, --sample "00 7B 80 17 40").
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >&2
cmake --preset default >&2
cmake --build --preset run >&2
if [ -t 1 ]; then printf '\033[H\033[2J'; fi
exec ./build/board/norvale-sim --realtime "$@" build/firmware/norvale.elf
