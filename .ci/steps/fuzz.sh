#!/usr/bin/env bash
# Fuzz smoke: every fuzz target for a short fixed time, all at once, starting
# from its seed corpus (which holds the inputs of every past finding). Any
# crash, leak, time-out or sanitizer report fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_PARALLEL=1 fuzz/run
