#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A throw-away PostgreSQL cluster for the tests and benchmarks, on a free loopback port.
#   postgres_cluster.sh start DIR [durable]
#                                    makes it in DIR and starts it; DIR/url holds its URL;
#                                    without durable, it does not wait for the disk (fsync off)
#   postgres_cluster.sh stop DIR     stops it and deletes DIR
#   postgres_cluster.sh halt DIR     stops the server and keeps the data
#   postgres_cluster.sh resume DIR   starts it again on the same port
# PostgreSQL refuses to run as root: run as root, the cluster runs as the user nobody, in
# folders that nobody owns (under DIR, or under /tmp when nobody cannot reach DIR).
set -euo pipefail

command=$1
dir=$(realpath -m "$2")
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/pg_ctl" ] || { echo "PostgreSQL's pg_ctl is not installed" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

# Where the data, the socket and the log are.
home_of() {
    if [ -f "$dir/home" ]; then cat "$dir/home"; else echo "$dir/cluster"; fi
}

start_server() {
    local home port
    home=$(home_of)
    port=$(cat "$home/port")
    as_owner "$bin/pg_ctl" -D "$home/data" -l "$home/log" -w -t 30 -s \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $home/socket" start
}

case $command in
start)
    rm -rf "$dir"
    mkdir -p "$dir/cluster"
    home="$dir/cluster"
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody:nogroup "$home"
        if ! as_owner test -w "$home"; then
            home=$(mktemp -d /tmp/murmelo-postgres.XXXXXX)
            chown nobody:nogroup "$home"
            echo "$home" >"$dir/home"
        fi
    fi
    as_owner mkdir -p "$home/socket"
    as_owner "$bin/initdb" -D "$home/data" -U murmelo --auth=trust -E UTF8 --no-locale \
        --no-sync >"$dir/initdb.log"
    # Only the tests' data lives here: no need to survive a crash of the machine.
    if [ "${3:-}" != durable ]; then
        echo "fsync = off" | as_owner tee -a "$home/data/postgresql.conf" >/dev/null
    fi
    # The benchmarks count the statements that the servers send.
    if [ "${3:-}" = durable ]; then
        echo "shared_preload_libraries = 'pg_stat_statements'" |
            as_owner tee -a "$home/data/postgresql.conf" >/dev/null
    fi
    # Room for the benchmark's 50 clients and server instances.
    echo "max_connections = 200" | as_owner tee -a "$home/data/postgresql.conf" >/dev/null
    # A port found free may be taken before the server binds it: try a few.
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        echo "$port" | as_owner tee "$home/port" >/dev/null
        if start_server; then
            echo "postgresql://murmelo@127.0.0.1:$port/postgres" >"$dir/url"
            exit 0
        fi
        tail -n 5 "$home/log" >&2 || true
    done
    echo "PostgreSQL did not start" >&2
    exit 1
    ;;
stop)
    home=$(home_of)
    if [ -f "$home/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$home/data" -m immediate -w -s stop || true
    fi
    rm -rf "$home" "$dir"
    ;;
halt)
    as_owner "$bin/pg_ctl" -D "$(home_of)/data" -m fast -w -s stop
    ;;
resume)
    start_server
    ;;
*)
    echo "usage: $0 start|stop|halt|resume DIR" >&2
    exit 2
    ;;
esac
