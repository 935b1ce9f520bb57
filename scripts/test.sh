#!/usr/bin/env bash
# Builds and runs every test: the plain build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the response fuzzer for a bounded time.
#   FUZZ_SECONDS=60   how long the fuzzer runs (0 skips it)
#   SANITIZE=1        0 skips the sanitizer build
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
SANITIZE=${SANITIZE:-1}

packages=("${BUILD_PACKAGES[@]}" xvfb xauth)
[ "$FUZZ_SECONDS" -gt 0 ] && packages+=(clang libclang-rt-14-dev)
install_missing "${packages[@]}"

run_suite() {
    local dir=$1
    shift
    echo "== $dir"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMELO_WERROR=ON "$@"
    ctest --test-dir "$dir" --output-on-failure --timeout 300
}

run_suite "$ROOT/build"
if [ "$SANITIZE" = 1 ]; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_suite "$ROOT/build-sanitize" -DMURMELO_SANITIZE=ON
fi

if [ "$FUZZ_SECONDS" -gt 0 ]; then
    echo "== fuzzing the response handling for ${FUZZ_SECONDS}s"
    configure_and_build "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DMURMELO_FUZZ=ON -DBUILD_TESTING=OFF
    mkdir -p "$ROOT/build-fuzz/corpus"
    "$ROOT/build-fuzz/bin/fuzz_response" -max_total_time="$FUZZ_SECONDS" -max_len=4096 \
        -print_final_stats=1 "$ROOT/build-fuzz/corpus" "$ROOT/tests/fuzz/seeds"
fi
