#!/usr/bin/env bash
# Builds everything (board and host tests with AddressSanitizer and UBSan)
# and runs every test: host unit tests of the firmware's code, the board's
# device models, and the system tests of the real image on the board. Both
# the build and the tests use every core of the machine (JOBS=N for fewer).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="${JOBS:-$(nproc)}"
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs" "$@"
