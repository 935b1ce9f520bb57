#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the benchmarks' one table: each figure beside its reference from the same run, the
ratio between them and the goal. Reads the Google Benchmark JSON files and the
"name<TAB>value<TAB>unit" files that scripts/bench.sh leaves in one folder."""

import json
import pathlib
import sys

folder = pathlib.Path(sys.argv[1])
figures = {}  # name -> (value, unit)

for path in sorted(folder.glob("*.json")):
    for entry in json.loads(path.read_text())["benchmarks"]:
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        name = entry["run_name"] if "run_name" in entry else entry["name"]
        name = name.replace("/real_time", "")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
        figures[name] = (entry["real_time"] * scale, "ms")

for path in sorted(folder.glob("*.tsv")):
    for line in path.read_text().splitlines():
        name, value, unit = line.split("\t")
        figures[name] = (float(value), unit)


def show(value, unit):
    if unit == "ms" and value < 0.01:
        return f"{value * 1e6:.0f} ns"
    if unit == "ms" and value < 1:
        return f"{value * 1e3:.1f} µs"
    if unit == "ms":
        return f"{value:.1f} ms"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    return f"{value:,.0f} {unit}"


# (item, what, figure, reference or None, goal text, test of the figure and ratio or None)
rows = [
    (1, "write a send request line", "request_line_write", "request_line_copy_floor", "", None),
    (2, "read a fetch response, 100 messages (Qt's reader)", "fetch_response_parse/100", None, "", None),
    (2, "read a fetch response, 10,000 messages (Qt's reader)", "fetch_response_parse/10000", None, "", None),
    (2, "read a fetch response, 100,000 messages (Qt's reader)", "fetch_response_parse/100000", None, "", None),
    (2, "read + signature, 100 messages", "fetch_response_handle/100", "fetch_response_parse/100", "", None),
    (2, "read + signature, 10,000 messages", "fetch_response_handle/10000", "fetch_response_parse/10000", "", None),
    (2, "read + signature, 100,000 messages", "fetch_response_handle/100000", "fetch_response_parse/100000", "", None),
    (2, "same bytes again, 100,000 messages", "fetch_response_handle_unchanged/100000", "fetch_response_handle/100000", "", None),
    (2, "unchanged poll end to end, 10,000 messages", "unchanged_poll/10000", "unchanged_poll_floor/10000", "< 16 ms", lambda v, r: v < 16),
    (2, "unchanged poll end to end, 100,000 messages", "unchanged_poll/100000", "unchanged_poll_floor/100000", "< 16 ms", lambda v, r: v < 16),
    (2, "the same exchange by a bare client, 100,000 messages", "unchanged_poll_floor/100000", None, "", None),
    (2, "poll with one new message, 10,000 messages", "new_message_poll/10000", None, "< 50 ms", lambda v, r: v < 50),
    (3, "rebuild the view, 10,000 messages", "view_rebuild/10000", "view_text_floor/10000", "< 50 ms", lambda v, r: v < 50),
    (3, "rebuild the view, 100,000 messages", "view_rebuild/100000", "view_text_floor/100000", "< 500 ms", lambda v, r: v < 500),
    (4, "one exchange on loopback", "exchange_murmelo", "exchange_bare_posix", "≤ 1.1×", lambda v, r: r <= 1.1),
    (5, "start-up to the login window", "startup_login_window_ms", "startup_empty_window_ms", "≤ 1.2×", lambda v, r: r <= 1.2),
    (5, "start-up to the login window, against its widgets alone", "startup_login_window_ms", "startup_same_widgets_ms", "", None),
    (6, "peak memory, 100,000 messages on screen", "memory_100k_peak_kib", "memory_100k_text_kib", "", None),
    (6, "resident memory after, 100,000 messages on screen", "memory_100k_resident_kib", "memory_100k_text_kib", "", None),
    (6, "the process before opening that chat window", "memory_100k_before_kib", None, "", None),
    (6, "peak memory, empty conversation", "memory_empty_chat_peak_kib", None, "", None),
    (7, "server: fetches/s, 50 messages", "server_fetch50_rps", "redis_ping_k0_rps", "≥ 0.8×", lambda v, r: r >= 0.8),
    (7, "server: median / p99 latency, 50 messages", "server_fetch50_p50_ms", "server_fetch50_p99_ms", "", None),
    (7, "server: fetches/s, 10,000 messages", "server_fetch10k_rps", "redis_ping_k0_rps", "≥ 0.8×", lambda v, r: r >= 0.8),
    (7, "server: median / p99 latency, 10,000 messages", "server_fetch10k_p50_ms", "server_fetch10k_p99_ms", "", None),
    (7, "server: failed requests", "server_failed_requests", None, "0", lambda v, r: v == 0),
    (8, "fetches/s, 1 instance on SQLite, direct", "scale_sqlite_1_fetch_rps", None, "", None),
    # Within 1.5x of SQLite's cost per cached fetch: at least 1/1.5 of its rate.
    (8, "fetches/s, 1 instance on PostgreSQL, direct", "scale_postgres_1_fetch_rps", "scale_sqlite_1_fetch_rps", "≥ 0.67×", lambda v, r: r >= 1 / 1.5),
    (8, "fetches/s, 1 instance on SQLite, through HAProxy", "scale_sqlite_haproxy_1_fetch_rps", "scale_sqlite_1_fetch_rps", "", None),
    (8, "fetches/s, 1 instance on PostgreSQL, through HAProxy", "scale_postgres_haproxy_1_fetch_rps", "scale_sqlite_haproxy_1_fetch_rps", "", None),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_1_fetch_p50_ms", "scale_postgres_haproxy_1_fetch_p99_ms", "", None),
    (8, "fetches/s, 2 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_2_fetch_rps", "scale_sqlite_haproxy_1_fetch_rps", "", None),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_2_fetch_p50_ms", "scale_postgres_haproxy_2_fetch_p99_ms", "", None),
    (8, "fetches/s, 3 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_3_fetch_rps", "scale_sqlite_haproxy_1_fetch_rps", "", None),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_3_fetch_p50_ms", "scale_postgres_haproxy_3_fetch_p99_ms", "", None),
    (8, "sends/s, 1 instance on SQLite, direct", "scale_sqlite_1_send_rps", None, "", None),
    (8, "  p50 / p99 latency of those sends", "scale_sqlite_1_send_p50_ms", "scale_sqlite_1_send_p99_ms", "", None),
    (8, "sends/s, 1 instance on PostgreSQL, direct", "scale_postgres_1_send_rps", "pgbench_insert_tps", "", None),
    (8, "sends/s, 1 instance on PostgreSQL, through HAProxy", "scale_postgres_haproxy_1_send_rps", "pgbench_insert_tps", "", None),
    (8, "  p50 / p99 latency of those sends", "scale_postgres_haproxy_1_send_p50_ms", "scale_postgres_haproxy_1_send_p99_ms", "", None),
    (8, "sends/s, 2 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_2_send_rps", "pgbench_insert_tps", "", None),
    (8, "  p50 / p99 latency of those sends", "scale_postgres_haproxy_2_send_p50_ms", "scale_postgres_haproxy_2_send_p99_ms", "", None),
    (8, "sends/s, 3 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_3_send_rps", "pgbench_insert_tps", "", None),
    (8, "  p50 / p99 latency of those sends", "scale_postgres_haproxy_3_send_p50_ms", "scale_postgres_haproxy_3_send_p99_ms", "", None),
    (8, "pgbench: one-row inserts/s, 50 clients", "pgbench_insert_tps", None, "", None),
    (8, "scaled out: failed requests", "scale_failed_requests", None, "0", lambda v, r: v == 0),
]

print("| # | what | figure | reference | ratio | goal | met |")
print("|---|---|---|---|---|---|---|")
for item, what, name, reference, goal, test in rows:
    if name not in figures:
        print(f"| {item} | {what} | not measured | | | {goal} | |")
        continue
    value, unit = figures[name]
    ratio = None
    reference_text = ""
    if reference and reference in figures:
        ref_value, ref_unit = figures[reference]
        reference_text = f"{show(ref_value, ref_unit)} ({reference})"
        ratio = value / ref_value if ref_value else None
    ratio_text = f"{ratio:.2f}" if ratio is not None else ""
    met = ""
    if test:
        met = "yes" if test(value, ratio if ratio is not None else 0) else "**no**"
    print(f"| {item} | {what} | {show(value, unit)} | {reference_text} | {ratio_text} | {goal} | {met} |")
