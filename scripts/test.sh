#!/usr/bin/env bash
# Installs what is missing, then builds Trellum and runs the whole test suite through CTest:
#   build/release  -Wall -Wextra -Werror, assertions on
#   build/asan     AddressSanitizer and UndefinedBehaviorSanitizer, halting on the first error
#   build/tsan     ThreadSanitizer, for the tests labelled "concurrency"
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

jobs=$(nproc)
build() {
    local dir=$1
    shift
    echo "== configure and build $dir"
    cmake -S . -B "$dir" -DTRELLUM_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; exit 1; }
    cmake --build "$dir" -j "$jobs"
}
mkdir -p build

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests: release"
ctest --test-dir build/release --output-on-failure -j "$jobs"

build build/asan -DCMAKE_BUILD_TYPE=Debug -DTRELLUM_SANITIZE=address,undefined
echo "== tests: address and undefined-behaviour sanitizers"
ASAN_OPTIONS=abort_on_error=0:halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS=suppressions=$top/tests/sanitizers/lsan.supp \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -n "$(ctest --test-dir build/release -N -L concurrency | grep -E '^ +Test +#')" ]; then
    build build/tsan -DCMAKE_BUILD_TYPE=Debug -DTRELLUM_SANITIZE=thread -DTRELLUM_BUILD_BENCH=OFF
    echo "== tests: thread sanitizer (concurrency tests)"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency
fi
