#!/usr/bin/env bash
# Smoke run of the benchmark: Dorv alone, a few seconds of each figure on a
# small tree, and a check of the bytes it serves, so that bench/run cannot rot.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 300 bench/run --quick --no-install --build-dir build-bench-smoke
