#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Results are for docs/benchmarks.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRL_TESTS=ON -DQRL_TEST_HOOKS=OFF -DQRL_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target extract_speed json_parse_speed geo_lookup tester_throughput
echo "== free-text extraction"
build/bench/bench/extract_speed
echo "== hostile JSON body"
build/bench/bench/json_parse_speed
echo "== geolocation lookups"
build/bench/bench/geo_lookup
echo "== tester throughput"
build/bench/bench/tester_throughput 2000 1000
