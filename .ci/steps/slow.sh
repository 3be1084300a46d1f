#!/usr/bin/env bash
# Load, fault, blocking and closing suites against the Release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
make test-slow
