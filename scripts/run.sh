#!/usr/bin/env bash
# Installs what is needed, builds kelvox and runs it with the given arguments
# (with none it serves the web UI and API on port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DKELVOX_BUILD_TESTS=OFF -DKELVOX_BUILD_BENCH=OFF
exec build/release/kelvox "$@"
