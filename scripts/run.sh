#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the client and the server, starts a local chat server on 127.0.0.1 with a demo
# database (the delivered accounts of config/users.json, imported on the first run) and opens
# the client; the server stops when the client is closed.
#   bash scripts/run.sh                  the server and one client
#   bash scripts/run.sh --client-only    one more client, for a server started as above
#   bash scripts/run.sh --server-only    only the server, until Ctrl-C
#   --port PORT                          the server's port (default 5050), with any of the above
#   --tls                                TLS between them, with a throw-away certificate
#                                        authority and certificate made in build/demo/tls
# The demo data lives in build/demo; delete that folder to start afresh. One demo server runs
# at a time; its log is build/demo/server.log.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

usage() {
    echo "Usage: bash scripts/run.sh [--client-only | --server-only] [--port PORT] [--tls]" >&2
    exit 2
}

mode=both
PORT=5050
TLS=off
while [ $# -gt 0 ]; do
    case "$1" in
        --tls) TLS=on ;;
        --client-only) mode=client ;;
        --server-only) mode=server ;;
        --port)
            [ $# -ge 2 ] || usage
            PORT=$2
            shift
            ;;
        --port=*) PORT=${1#--port=} ;;
        *) usage ;;
    esac
    shift
done
if ! [[ "$PORT" =~ ^[0-9]+$ ]] || [ "$PORT" -lt 1 ] || [ "$PORT" -gt 65535 ]; then
    echo "--port takes a whole number from 1 to 65535, not \"$PORT\"." >&2
    exit 2
fi

HOST=127.0.0.1
DEMO="$ROOT/build/demo"
DATABASE="$DEMO/murmelo-server.db"
LOG="$DEMO/server.log"
SERVER="$ROOT/build/bin/murmelo-server"
CLIENT="$ROOT/build/bin/murmelo"
START_SECONDS=10

install_missing "${BUILD_PACKAGES[@]}"
case "$mode" in
    client) targets=(murmelo) ;;
    server) targets=(murmelo-server) ;;
    both) targets=(murmelo murmelo-server) ;;
esac
# Only the programs: the tests are built by scripts/test.sh.
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- --target "${targets[@]}"

CERTIFICATES="$DEMO/tls"
TLS_OPTIONS=()
if [ "$TLS" = on ]; then
    # Made once and kept while they are good for another day.
    if ! openssl x509 -checkend 86400 -noout -in "$CERTIFICATES/server.pem" 2>/dev/null; then
        rm -rf "$CERTIFICATES"
        bash "$ROOT/scripts/make_certificates.sh" "$CERTIFICATES"
    fi
    TLS_OPTIONS=(--tls-cert "$CERTIFICATES/server.pem" --tls-key "$CERTIFICATES/server.key")
fi

run_client() {
    if [ "$TLS" = on ]; then
        CHAT_SERVER_HOST=$HOST CHAT_SERVER_PORT=$PORT CHAT_SERVER_TLS=on \
            CHAT_SERVER_TLS_CA="$CERTIFICATES/ca.pem" "$CLIENT"
    else
        CHAT_SERVER_HOST=$HOST CHAT_SERVER_PORT=$PORT "$CLIENT"
    fi
}

if [ "$mode" = client ]; then
    run_client
    exit
fi

# The lock is held, through the inherited descriptor, for as long as the demo server runs:
# a second run.sh must neither start a second server on the same database nor touch the log
# of the running one.
mkdir -p "$DEMO"
exec {lock}>"$DEMO/server.lock"
if ! flock --nonblock "$lock"; then
    echo "A demo server of another run.sh runs already; it and its log stay as they are." >&2
    echo "Open another client for it with: bash scripts/run.sh --client-only [--port PORT]" >&2
    exit 1
fi

if [ ! -e "$DATABASE" ]; then
    "$SERVER" import-users "$ROOT/config/users.json" --database "$DATABASE"
fi

if [ "$mode" = server ]; then
    echo "Chat server on $HOST:$PORT until Ctrl-C; clients: bash scripts/run.sh --client-only --port $PORT ${TLS_OPTIONS:+--tls}"
    exec "$SERVER" --database "$DATABASE" --listen "$HOST" --port "$PORT" "${TLS_OPTIONS[@]}"
fi

"$SERVER" --database "$DATABASE" --listen "$HOST" --port "$PORT" "${TLS_OPTIONS[@]}" 2>"$LOG" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

# The server says where it listens once it is ready.
deadline=$((SECONDS + START_SECONDS))
until grep -q " listening on $HOST:$PORT " "$LOG"; do
    if ! kill -0 "$server_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
        echo "The chat server did not start within ${START_SECONDS}s:" >&2
        cat "$LOG" >&2
        echo "If the port is taken, choose another with --port PORT." >&2
        exit 1
    fi
    sleep 0.1
done
echo "Chat server on $HOST:$PORT (log: $LOG); another client: bash scripts/run.sh --client-only --port $PORT ${TLS_OPTIONS:+--tls}"
# The client must not keep the lock once the server is gone.
exec {lock}>&-
run_client
