#!/usr/bin/env bash
# Password exchanges per second against a real FreeRADIUS on loopback, ours beside radclient's,
# in one run (the benchmark starts and stops its own server on a loopback address, port 1645).
# Usage: bench/radius_bench.sh [build-dir] [requests] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target radius_bench -j2 >/dev/null
exec "$BUILD/bench/radius_bench" "${2:-2000}" "${3:-5}"
