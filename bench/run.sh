#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Results are for docs/benchmarks.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh --bench
# Test hooks on: the stand-ins of the tester and endpoint benchmarks listen on loopback, which only a test
# build lets the tester and the endpoint reach as proxies.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRL_TESTS=ON -DQRL_TEST_HOOKS=ON -DQRL_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target extract_speed json_parse_speed geo_lookup tester_throughput \
  curl_multi_loop standins endpoint_gateway tunnel_client quorrel-service quorrel-headless
echo "== free-text extraction"
build/bench/bench/extract_speed
echo "== hostile JSON body"
build/bench/bench/json_parse_speed
echo "== geolocation lookups"
build/bench/bench/geo_lookup
echo "== tester throughput against the event-driven stand-ins, beside the bare libcurl loop"
python3 bench/tester_scale.py 20000:1000
echo "== the local endpoint beside the gateways users pick today"
python3 bench/endpoint_compare.py
echo "== the maker's service: catalogue beside nginx, report intake, a build in the lab against the stand-ins"
python3 bench/service_compare.py --curl-loop build/bench/bench/curl_multi_loop
