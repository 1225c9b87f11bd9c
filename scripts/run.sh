#!/usr/bin/env bash
# Starts the client window from the build folder given as $1.
set -euo pipefail
BUILD=${1:-build}
exec "$BUILD/app/v6tunnel"
