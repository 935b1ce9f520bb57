#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test, in this order: the formatting check of the tracked sources, the
# response fuzzer for a bounded time, the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the suite in a plain build.
#   FUZZ_SECONDS=60   how long the fuzzer runs (0 skips it)
#   SANITIZE=1        0 skips the sanitizer build
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
SANITIZE=${SANITIZE:-1}

# The desktop tests: the validators, the package tools, and a private desktop with its
# accessibility bus (tests/desktop).
packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" xvfb xauth dbus-daemon at-spi2-core
    python3-pyatspi desktop-file-utils appstream lintian dpkg-dev man-db systemd clang-format git)
# libclang-rt-dev is the fuzzer runtime of whichever clang the clang package brings.
[ "$FUZZ_SECONDS" -gt 0 ] && packages+=(clang libclang-rt-dev nlohmann-json3-dev)
install_missing "${packages[@]}"

echo "== formatting"
(cd "$ROOT" && git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)

if [ "$FUZZ_SECONDS" -gt 0 ]; then
    echo "== fuzzing the response handling for ${FUZZ_SECONDS}s"
    cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DMURMELO_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$ROOT/build-fuzz" --target fuzz_response
    mkdir -p "$ROOT/build-fuzz/corpus"
    log="$ROOT/build-fuzz/fuzz.log"
    if ! "$ROOT/build-fuzz/bin/fuzz_response" -max_total_time="$FUZZ_SECONDS" -max_len=4096 \
        "$ROOT/build-fuzz/corpus" "$ROOT/tests/fuzz/seeds" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "The fuzzer found a fault; the crashing input is named above."
        exit 1
    fi
    grep -E '^Done [0-9]+ runs' "$log"
fi

# run_suite DIR "CTEST OPTIONS" CMAKE OPTIONS...
run_suite() {
    local dir=$1 ctest_options=$2
    shift 2
    echo "== $(basename "$dir")"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMELO_WERROR=ON "$@"
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" --output-on-failure --timeout 300 $ctest_options
}

if [ "$SANITIZE" = 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
    # The failover test (label "failover", over a minute of waiting for Patroni) runs once, in
    # the plain build below: what it checks of the server is its reconnection, which the
    # other database tests run under the sanitizers.
    run_suite "$ROOT/build-sanitize" "-LE failover" -DMURMELO_SANITIZE=ON
    unset ASAN_OPTIONS UBSAN_OPTIONS
fi
run_suite "$ROOT/build" ""
