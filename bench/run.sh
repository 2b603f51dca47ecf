#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Results are for docs/benchmarks.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRL_TESTS=OFF -DQRL_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target extract_speed geo_lookup
build/bench/bench/extract_speed
build/bench/bench/geo_lookup
