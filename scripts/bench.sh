#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every benchmark and prints one table of figures, references measured in the
# same run, their ratios and the goals. The raw results stay in build-bench/results.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" libbenchmark-dev redis-server nginx-light \
    fonts-noto-color-emoji \
    xvfb xauth python3
BUILD="$ROOT/build-bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURMELO_BENCH=ON -DBUILD_TESTING=ON \
    >/dev/null
cmake --build "$BUILD" --target bench_protocol bench_conversation bench_startup bench_server \
    bench_scale bench_windows bench_tls

RESULTS="$BUILD/results"
rm -rf "$RESULTS"
mkdir -p "$RESULTS"
export XDG_RUNTIME_DIR="$RESULTS/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

google_benchmark() {
    local name=$1
    shift
    echo "== $name" >&2
    "$BUILD/bin/$name" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$RESULTS/$name.json" --benchmark_out_format=json "$@" >&2
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
google_benchmark bench_protocol
echo "== one exchange" >&2
"$BUILD/bin/bench_protocol" --exchange >"$RESULTS/exchange.tsv"
echo "== one TLS exchange" >&2
"$BUILD/bin/bench_tls" >"$RESULTS/tls.tsv"
echo "== unchanged poll with TLS" >&2
"$BUILD/bin/bench_tls" --unchanged-poll >"$RESULTS/tls_unchanged_poll.tsv"
google_benchmark bench_conversation
echo "== unchanged poll" >&2
"$BUILD/bin/bench_conversation" --unchanged-poll >"$RESULTS/unchanged_poll.tsv"
echo "== memory" >&2
"$BUILD/bin/bench_conversation" --memory >"$RESULTS/memory.tsv"
echo "== start-up" >&2
xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD/bin/bench_startup" >"$RESULTS/startup.tsv"
echo "== server" >&2
"$BUILD/bin/bench_server" >"$RESULTS/server.tsv"
echo "== server with TLS" >&2
"$BUILD/bin/bench_server" --tls >"$RESULTS/server_tls.tsv"
echo "== scaled out" >&2
"$BUILD/bin/bench_scale" >"$RESULTS/scale.tsv"
echo "== open windows, one instance on SQLite, three on PostgreSQL behind HAProxy" >&2
"$BUILD/bin/bench_windows" >"$RESULTS/windows.tsv"

echo
echo "Machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -r)"
echo "Load average (1, 5, 15 minutes) before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/report.py" "$RESULTS"
