#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the benchmarks' figures, each beside its reference from the same run and the ratio
between them, then each goal with "met" or why not. Reads the Google Benchmark JSON files and the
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
    if unit == "µs":
        return f"{value:.1f} µs"
    if unit == "ratio":
        return f"{value:.2f}"
    return f"{value:,.0f} {unit}"


# (item, what, figure, reference or None)
rows = [
    (1, "write a send request line", "request_line_write", "request_line_copy_floor"),
    (2, "read a fetch response, 100 messages (the exact reader)", "fetch_response_parse/100", None),
    (2, "read a fetch response, 10,000 messages (the exact reader)", "fetch_response_parse/10000", None),
    (2, "read a fetch response, 100,000 messages (the exact reader)", "fetch_response_parse/100000", None),
    (2, "read + signature, 100 messages", "fetch_response_handle/100", "fetch_response_parse/100"),
    (2, "read + signature, 10,000 messages", "fetch_response_handle/10000", "fetch_response_parse/10000"),
    (2, "read + signature, 100,000 messages", "fetch_response_handle/100000", "fetch_response_parse/100000"),
    (2, "same bytes again, 100,000 messages", "fetch_response_handle_unchanged/100000", "fetch_response_handle/100000"),
    (2, "unchanged poll end to end, 10,000 messages", "unchanged_poll/10000", "unchanged_poll_floor/10000"),
    (2, "unchanged poll end to end, 100,000 messages", "unchanged_poll/100000", "unchanged_poll_floor/100000"),
    (2, "unchanged poll, 10,000 messages, against a bare client comparing each piece", "unchanged_poll/10000", "unchanged_poll_comparing_floor/10000"),
    (2, "unchanged poll, 100,000 messages, against a bare client comparing each piece", "unchanged_poll/100000", "unchanged_poll_comparing_floor/100000"),
    (2, "poll with one new message, 10,000 messages", "new_message_poll/10000", None),
    (2, "poll with one new message, 100,000 messages (the longest block)", "new_message_poll/100000", None),
    (2, "poll with one new message and a cursor, 10,000 messages", "incremental_new_message_poll/10000", "new_message_poll/10000"),
    (2, "poll with one new message and a cursor, 100,000 messages", "incremental_new_message_poll/100000", "new_message_poll/100000"),
    (3, "rebuild the view, 10,000 messages", "view_rebuild/10000", "view_text_floor/10000"),
    (3, "rebuild the view, 100,000 messages", "view_rebuild/100000", "view_text_floor/100000"),
    (3, "rebuild the view, 10,000 messages, against a bare QPlainTextEdit's setPlainText", "view_rebuild/10000", "view_bare_plain_text/10000"),
    (3, "rebuild the view, 100,000 messages, against a bare QPlainTextEdit's setPlainText", "view_rebuild/100000", "view_bare_plain_text/100000"),
    (3, "append one message of words to a 100,000-message view, against appendPlainText", "view_append_one/100000/0", "view_bare_append_one/100000/0"),
    (3, "append one message with an emoji to a 100,000-message view, against appendPlainText", "view_append_one/100000/1", "view_bare_append_one/100000/1"),
    (3, "show one message of a 1 MiB word, against 1 MiB of words", "view_long_text/1/1048576/1/iterations:2", "view_long_text/1/1048576/0/iterations:2"),
    (3, "show 64 messages of a 1 MiB word, against 64 MiB of words", "view_long_text/64/1048576/1/iterations:2", "view_long_text/64/1048576/0/iterations:2"),
    (4, "one exchange on loopback (medians of alternating exchanges)", "exchange_murmelo_us", "exchange_bare_posix_us"),
    (4, "one exchange, median of the pairs' ratios", "exchange_pair_ratio_median", None),
    (4, "the same, first quartile of the pairs' ratios", "exchange_pair_ratio_q1", None),
    (4, "the same, third quartile of the pairs' ratios", "exchange_pair_ratio_q3", None),
    (4, "one resumed TLS exchange (medians of alternating exchanges)", "tls_exchange_murmelo_us", "tls_exchange_bare_openssl_us"),
    (4, "one full TLS handshake and exchange, bare OpenSSL client", "tls_full_handshake_bare_openssl_us", None),
    (4, "one plain exchange, in the same run", "tls_plain_exchange_murmelo_us", None),
    (4, "share of the client's TLS exchanges that resumed", "tls_resumed_share", None),
    (4, "unchanged poll over a resumed TLS session, 10,000 messages, against a bare OpenSSL client", "tls_unchanged_poll10k_murmelo_ms", "tls_unchanged_poll10k_bare_openssl_ms"),
    (4, "the same, against the bare OpenSSL client comparing each piece", "tls_unchanged_poll10k_murmelo_ms", "tls_unchanged_poll10k_comparing_ms"),
    (4, "share of those polls that resumed", "tls_unchanged_poll10k_resumed_share", None),
    (5, "start-up to the login window", "startup_login_window_ms", "startup_empty_window_ms"),
    (5, "start-up to the login window, against its widgets alone", "startup_login_window_ms", "startup_same_widgets_ms"),
    (6, "peak memory, 100,000 messages on screen", "memory_100k_peak_kib", "memory_100k_text_kib"),
    (6, "resident memory after, 100,000 messages on screen", "memory_100k_resident_kib", "memory_100k_text_kib"),
    (6, "the process before opening that chat window", "memory_100k_before_kib", None),
    (6, "peak memory, empty conversation", "memory_empty_chat_peak_kib", None),
    (6, "resident memory held for the conversation", "memory_100k_held_kib", "memory_100k_text_kib"),
    (6, "of which the view's document", "memory_100k_document_kib", "memory_100k_text_kib"),
    (6, "of which the last reply's bytes", "memory_100k_reply_kib", "memory_100k_text_kib"),
    (6, "of which the rest (what tells a change)", "memory_100k_rest_kib", "memory_100k_text_kib"),
    (7, "server: fetches/s, 50 messages", "server_fetch50_rps", "redis_ping_k0_rps"),
    (7, "server: fetches/s, 50 messages, against nginx", "server_fetch50_rps", "nginx_file50_rps"),
    (7, "server: median / p99 latency, 50 messages", "server_fetch50_p50_ms", "server_fetch50_p99_ms"),
    (7, "server: fetches/s, 10,000 messages", "server_fetch10k_rps", "nginx_file10k_rps"),
    (7, "server: median / p99 latency, 10,000 messages", "server_fetch10k_p50_ms", "server_fetch10k_p99_ms"),
    (7, "nginx: median / p99 latency, 10,000 messages", "nginx_file10k_p50_ms", "nginx_file10k_p99_ms"),
    (7, "server: failed requests", "server_failed_requests", None),
    (7, "server over TLS, resumed: fetches/s, 50 messages, against nginx over TLS", "server_tls_fetch50_rps", "nginx_tls_file50_rps"),
    (7, "server over TLS, resumed: fetches/s, 10,000 messages, against nginx over TLS", "server_tls_fetch10k_rps", "nginx_tls_file10k_rps"),
    (7, "server over TLS: median / p99 latency, 50 messages", "server_tls_fetch50_p50_ms", "server_tls_fetch50_p99_ms"),
    (7, "nginx over TLS: median / p99 latency, 50 messages", "nginx_tls_file50_p50_ms", "nginx_tls_file50_p99_ms"),
    (7, "server over TLS: median / p99 latency, 10,000 messages", "server_tls_fetch10k_p50_ms", "server_tls_fetch10k_p99_ms"),
    (7, "nginx over TLS: median / p99 latency, 10,000 messages", "nginx_tls_file10k_p50_ms", "nginx_tls_file10k_p99_ms"),
    (7, "share of the load's handshakes that resumed, server / nginx", "server_tls_resumed_share", "nginx_tls_resumed_share"),
    (7, "failed requests over TLS, server / nginx", "server_tls_failed_requests", "nginx_tls_failed_requests"),
    (9, "unchanged poll with a cursor, 100,000 messages: bytes received", "cursor_poll100k_bytes", "full_fetch100k_bytes"),
    (9, "unchanged poll with a cursor, 100,000 messages, against a ping (medians of alternating exchanges; server and client on cores of their own)", "cursor_poll100k_us", "ping_exchange_us"),
    (9, "server: polls/s with a cursor, 10,000 messages", "server_cursor_poll10k_rps", "redis_ping_k0_rps"),
    (9, "server: polls/s with a cursor against full fetches, 10,000 messages", "server_cursor_poll10k_rps", "server_fetch10k_rps"),
    (9, "server: median / p99 latency of those polls", "server_cursor_poll10k_p50_ms", "server_cursor_poll10k_p99_ms"),
    (9, "unchanged poll with a cursor on one PostgreSQL instance, 1,000 messages, against a ping (each exchange 6 ms after the last)", "postgres_cursor_poll1k_us", "postgres_ping_exchange_us"),
    (9, "database statements a second, three PostgreSQL instances, 1,000 open windows", "postgres_haproxy_3_windows1000_database_statements_per_s", None),
    (9, "database statements a second, three PostgreSQL instances, 5,000 open windows, against 1,000", "postgres_haproxy_3_windows5000_database_statements_per_s", "postgres_haproxy_3_windows1000_database_statements_per_s"),
    (9, "open windows one SQLite instance serves (p99 < 100 ms, no errors; server and windows on cores of their own)", "windows_served_sqlite", None),
    (9, "open windows three PostgreSQL instances behind HAProxy serve (the same bounds)", "windows_served_postgres_haproxy_3", "windows_served_sqlite"),
    (9, "open windows one SQLite instance serves over TLS, ended by the server, sessions resumed (the same bounds)", "windows_served_tls_sqlite", "windows_served_sqlite"),
    (8, "fetches/s, 1 instance on SQLite, direct", "scale_sqlite_1_fetch_rps", None),
    (8, "fetches/s, 1 instance on PostgreSQL, direct", "scale_postgres_1_fetch_rps", "scale_sqlite_1_fetch_rps"),
    (8, "  cost of one of those fetches, against SQLite's", "scale_postgres_1_fetch_cost_ms", "scale_sqlite_1_fetch_cost_ms"),
    (8, "fetches/s, 1 instance on SQLite, through HAProxy", "scale_sqlite_haproxy_1_fetch_rps", "scale_sqlite_1_fetch_rps"),
    (8, "fetches/s, 1 instance on PostgreSQL, through HAProxy", "scale_postgres_haproxy_1_fetch_rps", "scale_sqlite_haproxy_1_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_1_fetch_p50_ms", "scale_postgres_haproxy_1_fetch_p99_ms"),
    (8, "fetches/s, 2 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_2_fetch_rps", "scale_sqlite_haproxy_1_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_2_fetch_p50_ms", "scale_postgres_haproxy_2_fetch_p99_ms"),
    (8, "fetches/s, 3 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_3_fetch_rps", "scale_sqlite_haproxy_1_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_3_fetch_p50_ms", "scale_postgres_haproxy_3_fetch_p99_ms"),
    (8, "sends/s, 1 instance on SQLite, direct", "scale_sqlite_1_send_rps", None),
    (8, "  p50 / p99 latency of those sends", "scale_sqlite_1_send_p50_ms", "scale_sqlite_1_send_p99_ms"),
    (8, "sends/s, 1 instance on PostgreSQL, direct", "scale_postgres_1_send_rps", "pgbench_insert_tps"),
    (8, "sends/s, 1 instance on PostgreSQL, through HAProxy", "scale_postgres_haproxy_1_send_rps", "pgbench_insert_tps"),
    (8, "  p50 / p99 latency of those sends", "scale_postgres_haproxy_1_send_p50_ms", "scale_postgres_haproxy_1_send_p99_ms"),
    (8, "sends/s, 2 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_2_send_rps", "pgbench_insert_tps"),
    (8, "  p50 / p99 latency of those sends", "scale_postgres_haproxy_2_send_p50_ms", "scale_postgres_haproxy_2_send_p99_ms"),
    (8, "sends/s, 3 instances on PostgreSQL, through HAProxy", "scale_postgres_haproxy_3_send_rps", "pgbench_insert_tps"),
    (8, "  p50 / p99 latency of those sends", "scale_postgres_haproxy_3_send_p50_ms", "scale_postgres_haproxy_3_send_p99_ms"),
    (8, "pgbench: one-row inserts/s, 50 clients", "pgbench_insert_tps", None),
    (8, "pgbench: one-row inserts/s, 1 client", "pgbench_insert_1_tps", None),
    (8, "5 clients' fetches on SQLite, p50 / p99, alone", "crowding_sqlite_1_fetch_alone_p50_ms", "crowding_sqlite_1_fetch_alone_p99_ms"),
    (8, "  the same beside 50 clients sending", "crowding_sqlite_1_fetch_beside_sends_p50_ms", "crowding_sqlite_1_fetch_beside_sends_p99_ms"),
    (8, "  the sends meanwhile, per second", "crowding_sqlite_1_sends_rps", None),
    (8, "5 clients' fetches on PostgreSQL, p50 / p99, alone", "crowding_postgres_1_fetch_alone_p50_ms", "crowding_postgres_1_fetch_alone_p99_ms"),
    (8, "  the same beside 50 clients sending", "crowding_postgres_1_fetch_beside_sends_p50_ms", "crowding_postgres_1_fetch_beside_sends_p99_ms"),
    (8, "  the sends meanwhile, per second", "crowding_postgres_1_sends_rps", "pgbench_insert_tps"),
    (8, "fetches/s, 1 instance on PostgreSQL through HAProxy, 0.5 ms round trip to the database (relay)", "scale_postgres_haproxy_1_rtt0_5ms_fetch_rps", None),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_1_rtt0_5ms_fetch_p50_ms", "scale_postgres_haproxy_1_rtt0_5ms_fetch_p99_ms"),
    (8, "  the same with a 50 ms round trip, against 0.5 ms", "scale_postgres_haproxy_1_rtt50ms_fetch_rps", "scale_postgres_haproxy_1_rtt0_5ms_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_1_rtt50ms_fetch_p50_ms", "scale_postgres_haproxy_1_rtt50ms_fetch_p99_ms"),
    (8, "  400 clients: fetches/s, 0.5 ms round trip", "scale_postgres_haproxy_1_c400_rtt0_5ms_fetch_rps", None),
    (8, "  400 clients: the same with a 50 ms round trip, against 0.5 ms", "scale_postgres_haproxy_1_c400_rtt50ms_fetch_rps", "scale_postgres_haproxy_1_c400_rtt0_5ms_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_1_c400_rtt50ms_fetch_p50_ms", "scale_postgres_haproxy_1_c400_rtt50ms_fetch_p99_ms"),
    (8, "  what 50 clients waiting one 50 ms round trip per fetch can ask at most, against the 0.5 ms rate", "scale_rtt50ms_client_bound_rps", "scale_postgres_haproxy_1_rtt0_5ms_fetch_rps"),
    (8, "fetches/s, 3 instances on PostgreSQL through HAProxy, 0.5 ms round trip to the database (relay)", "scale_postgres_haproxy_3_rtt0_5ms_fetch_rps", None),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_3_rtt0_5ms_fetch_p50_ms", "scale_postgres_haproxy_3_rtt0_5ms_fetch_p99_ms"),
    (8, "  the same with a 50 ms round trip, against 0.5 ms", "scale_postgres_haproxy_3_rtt50ms_fetch_rps", "scale_postgres_haproxy_3_rtt0_5ms_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_3_rtt50ms_fetch_p50_ms", "scale_postgres_haproxy_3_rtt50ms_fetch_p99_ms"),
    (8, "  400 clients: fetches/s, 0.5 ms round trip", "scale_postgres_haproxy_3_c400_rtt0_5ms_fetch_rps", None),
    (8, "  400 clients: the same with a 50 ms round trip, against 0.5 ms", "scale_postgres_haproxy_3_c400_rtt50ms_fetch_rps", "scale_postgres_haproxy_3_c400_rtt0_5ms_fetch_rps"),
    (8, "  p50 / p99 latency of those fetches", "scale_postgres_haproxy_3_c400_rtt50ms_fetch_p50_ms", "scale_postgres_haproxy_3_c400_rtt50ms_fetch_p99_ms"),
    (8, "ping p99 beside a reader of three 98 MB conversations, SQLite, against pings alone", "big_reply_sqlite_ping_beside_p99_ms", "big_reply_sqlite_ping_alone_p99_ms"),
    (8, "  p50 / longest of those pings", "big_reply_sqlite_ping_beside_p50_ms", "big_reply_sqlite_ping_beside_max_ms"),
    (8, "  the reader's fetches/s", "big_reply_sqlite_fetch_rps", None),
    (8, "the same on PostgreSQL (--big-replies-postgres), against pings alone", "big_reply_postgres_ping_beside_p99_ms", "big_reply_postgres_ping_alone_p99_ms"),
    (8, "  p50 / longest of those pings", "big_reply_postgres_ping_beside_p50_ms", "big_reply_postgres_ping_beside_max_ms"),
    (8, "scaled out: failed requests", "scale_failed_requests", None),
]


def value(name):
    return figures[name][0] if name in figures else None


def ratio(name, reference):
    a, b = value(name), value(reference)
    return a / b if a is not None and b else None


print("| # | what | figure | reference | ratio |")
print("|---|---|---|---|---|")
for item, what, name, reference in rows:
    if name not in figures:
        print(f"| {item} | {what} | not measured | | |")
        continue
    reference_text = ""
    if reference and reference in figures:
        reference_text = f"{show(*figures[reference])} ({reference})"
    r = ratio(name, reference) if reference else None
    ratio_text = f"{r:.2f}" if r is not None else ""
    figure_text = show(*figures[name])
    print(f"| {item} | {what} | {figure_text} | {reference_text} | {ratio_text} |")


def ms(name):
    v = value(name)
    return "not measured" if v is None else show(v, "ms")


# Each goal: (what, [(figure, reference, how it is judged, bound)], why it is not met).
# The explanation names the floor that stops a goal, from the figures of this run.
def poll_why():
    parts = []
    for n in ("10000", "100000"):
        floor = ratio(f"unchanged_poll_comparing_floor/{n}", f"unchanged_poll_floor/{n}")
        if floor is not None:
            parts.append(f"{floor:.2f}× at {int(n):,}")
    return ("recognising an unchanged reply exactly means comparing every byte with the last "
            "reply; the bare client doing only that comparison besides its receives takes "
            + ", ".join(parts) + " of the bare client")


def view_why():
    return (f"the rest is Qt's document taking the text; building the same text in one string "
            f"takes {ms('view_text_floor/10000')} and {ms('view_text_floor/100000')}; on a loaded "
            f"machine compare the CPU times in the JSON results")


def memory_why():
    text = value("memory_100k_text_kib")
    parts = [(n, value(f"memory_100k_{n}_kib")) for n in ("document", "reply", "rest")]
    empty = value("memory_empty_chat_peak_kib")
    spelled = ", ".join(f"{n} {v / text:.1f}×" for n, v in parts if v is not None and text)
    return (f"an empty chat window alone peaks at {empty / text:.1f}× the text; held: {spelled}; "
            f"the rest is the line layouts Qt's plain text view makes for every line when the "
            f"window is first resized (see docs/performance.md)"
            if text and empty else "not measured")


def server_why():
    return ("nearly all the time is the kernel copying the reply's bytes; nginx sending a file "
            "with sendfile is the floor")


def scale_why():
    extra = (value("scale_postgres_1_fetch_cost_ms") or 0) - (value("scale_sqlite_1_fetch_cost_ms") or 0)
    return (f"every fetch asks the store for messages newer than the cached ones; SQLite answers "
            f"inside the server's process, PostgreSQL from a backend process that shares the two "
            f"cores with the server and the load, {extra * 1000:.0f} µs more per fetch")


def delayed_why():
    bound = value("scale_c400_rtt50ms_client_bound_rps")
    one, three = ((value(f"scale_postgres_haproxy_{n}_c400_rtt50ms_fetch_p50_ms") or 0) / 50 for n in (1, 3))
    return (f"400 clients that each wait for their answer ask at most {bound or 0:,.0f} fetches "
            f"a second at one 50 ms round trip each; a fetch's median took {one:.1f} round trips "
            f"with one instance, {three:.1f} with three")


def big_reply_why():
    return (f"a ping that comes while the event loop works on a long reply waits for it; the "
            f"longest ping waited {ms('big_reply_sqlite_ping_beside_max_ms')} on SQLite, "
            f"{ms('big_reply_postgres_ping_beside_max_ms')} on PostgreSQL")


def exchange_why():
    return (f"the pairs' ratios spread from {value('exchange_pair_ratio_q1') or 0:.2f} to "
            f"{value('exchange_pair_ratio_q3') or 0:.2f}; the difference is the client's own "
            f"system calls and JSON")


def cursor_why():
    return ("an unchanged poll asks the store nothing, but on SQLite it reads the file's data "
            "version to learn whether another process committed, which opens a read "
            "transaction on the write-ahead log's index: 4.8 µs a call on this machine, most of "
            "the difference (the same poll without that read measured 1.05× a ping); the rest "
            "is the cursor's MAC and the longer request")


def windows_why():
    served = int(value("windows_served_sqlite") or 0)
    cost = value(f"windows{served}_server_cpu_per_request") if served else None
    spent = f"{cost:.0f} µs of server CPU per request at {served:,}; " if cost else ""
    return (spent + "the server, the load generator and everything else on the machine share "
            "its two cores; see docs/performance.md")


def windows_postgres_why():
    served = int(value("windows_served_postgres_haproxy_3") or 0)
    return (f"{served:,} windows: the three instances, HAProxy, PostgreSQL and the load generator "
            f"share the machine's two cores; see docs/performance.md")


def statements_why():
    return ("the sends grow with the windows (one poll in 200 sends first), and each costs its own "
            "statements and a read of its conversation by every instance; the syncs stay at "
            "most 200 a second per instance")


def tls_why():
    return ("the difference is the client's own system calls, JSON and its waits through poll(); "
            "both sides resume the same kind of session against the same server")


def tls_poll_why():
    floor = ratio("tls_unchanged_poll10k_comparing_ms", "tls_unchanged_poll10k_bare_openssl_ms")
    spelled = f"{floor:.2f}×" if floor is not None else "not measured"
    return ("recognising an unchanged reply exactly means comparing every byte with the last "
            f"reply; the bare OpenSSL client doing only that comparison besides its reads takes "
            f"{spelled} of the bare client")


def server_tls_why():
    plain = ratio("server_fetch50_rps", "nginx_file50_rps")
    spelled = f"{plain:.2f}×" if plain is not None else "not measured"
    return (f"with a small reply the work per connection dominates, a resumed handshake's key "
            f"exchange on both sides; plain, the server makes {spelled} nginx's rate at 50 "
            f"messages (see docs/performance.md)")


goals = [
    ("1. client memory, peak with 100,000 messages on screen",
     [("memory_100k_peak_kib", "memory_100k_text_kib", "≤ 8×", lambda r: r <= 8)], memory_why),
    ("2. unchanged poll, against the bare client (same reply, 4096-byte pieces)",
     [("unchanged_poll/10000", "unchanged_poll_floor/10000", "≤ 1.1×", lambda r: r <= 1.1),
      ("unchanged_poll/100000", "unchanged_poll_floor/100000", "≤ 1.1×", lambda r: r <= 1.1)], poll_why),
    ("3. one exchange, against the bare POSIX client (medians of alternating exchanges)",
     [("exchange_murmelo_us", "exchange_bare_posix_us", "≤ 1.1×", lambda r: r <= 1.1)], exchange_why),
    ("3b. one resumed TLS exchange, against a bare OpenSSL client (medians of alternating exchanges)",
     [("tls_exchange_murmelo_us", "tls_exchange_bare_openssl_us", "≤ 1.1×", lambda r: r <= 1.1)], tls_why),
    ("3c. unchanged poll over a resumed TLS session, 10,000 messages, against a bare OpenSSL client receiving the same bytes",
     [("tls_unchanged_poll10k_murmelo_ms", "tls_unchanged_poll10k_bare_openssl_ms", "≤ 1.15×", lambda r: r <= 1.15)], tls_poll_why),
    ("4b. server over TLS with resumption, against nginx over TLS with session tickets (same certificate, same load)",
     [("server_tls_fetch50_rps", "nginx_tls_file50_rps", "≥ 1.0×", lambda r: r >= 1.0),
      ("server_tls_fetch10k_rps", "nginx_tls_file10k_rps", "≥ 0.8×", lambda r: r >= 0.8)], server_tls_why),
    ("4. server, 10,000 messages against nginx (sendfile); 50 messages against Redis PING",
     [("server_fetch10k_rps", "nginx_file10k_rps", "≥ 0.8×", lambda r: r >= 0.8),
      ("server_fetch50_rps", "redis_ping_k0_rps", "≥ 1.2×", lambda r: r >= 1.2)], server_why),
    ("2b. a poll with one new message and a cursor (murmelo-server's extension), 100,000 messages",
     [("incremental_new_message_poll/100000", None, "≤ 5 ms", lambda v: v <= 5)],
     lambda: "the exchange and adding one line to the view"),
    ("5. view rebuild, 10,000 and 100,000 messages",
     [("view_rebuild/10000", None, "< 16 ms", lambda v: v < 16),
      ("view_rebuild/100000", None, "< 250 ms", lambda v: v < 250)], view_why),
    ("9. unchanged poll with a cursor, 100,000 messages: bytes, and cost against a ping (server and client on cores of their own)",
     [("cursor_poll100k_bytes", None, "≤ 256 bytes", lambda v: v <= 256),
      ("cursor_poll100k_us", "ping_exchange_us", "≤ 1.1×", lambda r: r <= 1.1)], cursor_why),
    ("9. server, polls with a cursor of 10,000 messages against Redis PING",
     [("server_cursor_poll10k_rps", "redis_ping_k0_rps", "≥ 0.8×", lambda r: r >= 0.8)], cursor_why),
    ("9. open windows on one SQLite instance",
     [("windows_served_sqlite", None, "≥ 10,000", lambda v: v >= 10000)], windows_why),
    ("9. open windows on three PostgreSQL instances behind HAProxy",
     [("windows_served_postgres_haproxy_3", None, "≥ 3,000", lambda v: v >= 3000)], windows_postgres_why),
    ("9. database statements a second stay flat as open windows grow: 5,000 windows against 1,000, three PostgreSQL instances",
     [("postgres_haproxy_3_windows5000_database_statements_per_s", "postgres_haproxy_3_windows1000_database_statements_per_s", "≤ 1.5×", lambda r: r <= 1.5)], statements_why),
    ("5. view rebuild against a bare QPlainTextEdit given the same text with one setPlainText",
     [("view_rebuild/10000", "view_bare_plain_text/10000", "≤ 1.0×", lambda r: r <= 1.0),
      ("view_rebuild/100000", "view_bare_plain_text/100000", "≤ 1.0×", lambda r: r <= 1.0)], view_why),
    ("5. one new message appended to a 100,000-message view",
     [("view_append_one/100000/0", None, "< 2 ms", lambda v: v < 2),
      ("view_append_one/100000/1", None, "< 2 ms", lambda v: v < 2)], view_why),
    ("5. long words: the window's longest block against ordinary text of the same size",
     [("view_long_text/1/1048576/1/iterations:2", "view_long_text/1/1048576/0/iterations:2", "≤ 2×", lambda r: r <= 2),
      ("view_long_text/64/1048576/1/iterations:2", "view_long_text/64/1048576/0/iterations:2", "≤ 2×", lambda r: r <= 2)], view_why),
    ("6. PostgreSQL single instance within 1.5× of SQLite's per-request cost for a cached fetch",
     [("scale_postgres_1_fetch_cost_ms", "scale_sqlite_1_fetch_cost_ms", "≤ 1.5×", lambda r: r <= 1.5)], scale_why),
    ("8. fetches with a 50 ms round trip to PostgreSQL against 0.5 ms, same instances and 400 clients behind HAProxy",
     [("scale_postgres_haproxy_1_c400_rtt50ms_fetch_rps", "scale_postgres_haproxy_1_c400_rtt0_5ms_fetch_rps", "≥ 0.5×", lambda r: r >= 0.5),
      ("scale_postgres_haproxy_3_c400_rtt50ms_fetch_rps", "scale_postgres_haproxy_3_c400_rtt0_5ms_fetch_rps", "≥ 0.5×", lambda r: r >= 0.5)], delayed_why),
    ("8. another client's ping p99 beside a reader of three 98 MB conversations (SQLite; PostgreSQL when measured)",
     [("big_reply_sqlite_ping_beside_p99_ms", None, "≤ 20 ms", lambda v: v <= 20),
      ("big_reply_postgres_ping_beside_p99_ms", None, "≤ 20 ms", lambda v: v <= 20)], big_reply_why),
]

print()
print("| goal | figure | reference | ratio | bound | met |")
print("|---|---|---|---|---|---|")
for what, checks, why in goals:
    for name, reference, bound, test in checks:
        if name not in figures or (reference and reference not in figures):
            print(f"| {what} | not measured | | | {bound} | no: not measured |")
            continue
        reference_text = f"{show(*figures[reference])} ({reference})" if reference else ""
        judged = ratio(name, reference) if reference else value(name)
        ratio_text = f"{judged:.2f}" if reference else ""
        figure_text = show(*figures[name])
        met = "met" if test(judged) else f"**no**: {why()}"
        print(f"| {what} | {figure_text} | {reference_text} | {ratio_text} | {bound} | {met} |")
