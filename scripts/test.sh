#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the sanitised unit and component tests, the
# ThreadSanitizer run of the concurrent code, the fuzzers for a fixed time, the formatting check, the
# check that a plain release build holds no test method or seam, and the Debian package made from it.
# Each build tree keeps its own executables in build/<tree>/bin.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/bootstrap.sh

jobs=$(nproc)
fuzz_seconds=${QRL_FUZZ_SECONDS:-20}

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror

echo "== release build without test methods or seams"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRL_TESTS=OFF -DQRL_TEST_HOOKS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DQRL_PACKAGE_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs"
bash scripts/check_release.sh build/release

echo "== Debian package from the release build"
ctest --test-dir build/release -L package --output-on-failure

echo "== fuzzers (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRL_FUZZ=ON \
  -DQRL_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRL_SANITIZE=thread -DQRL_TESTS=ON \
  -DQRL_TEST_HOOKS=ON >/dev/null
# The labelled programs as CMake declared them (tests/CMakeLists.txt writes the list when configuring).
mapfile -t tsan_targets < build/tsan/tsan-targets.txt
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
# A labelled program that was not built leaves an unlabelled placeholder that "-L tsan" would pass over
# without a word: refuse to go on.
not_built=$(ctest --test-dir build/tsan -N | grep -oE '[A-Za-z0-9_]+_NOT_BUILT' | sed 's/_NOT_BUILT$//' | sort -u |
  grep -Fx -f <(printf '%s\n' "${tsan_targets[@]}") || true)
if [[ -n $not_built ]]; then
  echo "ThreadSanitizer programs not built: $not_built" >&2
  exit 1
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQRL_SANITIZE=address,undefined -DQRL_TESTS=ON \
  -DQRL_TEST_HOOKS=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan -LE fuzz --output-on-failure -j "$jobs"
