#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything, starts a local chat server on 127.0.0.1:5050 with a demo database (the
# delivered accounts of config/users.json, imported on the first run) and opens the client;
# the server stops when the client is closed.
#   bash scripts/run.sh                  the server and one client
#   bash scripts/run.sh --client-only    one more client, for a server started as above
#   bash scripts/run.sh --server-only    only the server, until Ctrl-C
# The demo data lives in build/demo; delete that folder to start afresh.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

mode=both
case "${1:-}" in
    "") ;;
    --client-only) mode=client ;;
    --server-only) mode=server ;;
    *)
        echo "Usage: bash scripts/run.sh [--client-only | --server-only]" >&2
        exit 2
        ;;
esac

HOST=127.0.0.1
PORT=5050
DEMO="$ROOT/build/demo"
DATABASE="$DEMO/murmelo-server.db"
LOG="$DEMO/server.log"
SERVER="$ROOT/build/bin/murmelo-server"
CLIENT="$ROOT/build/bin/murmelo"

install_missing "${BUILD_PACKAGES[@]}"
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

run_client() {
    CHAT_SERVER_HOST=$HOST CHAT_SERVER_PORT=$PORT "$CLIENT"
}

if [ "$mode" = client ]; then
    run_client
    exit
fi

mkdir -p "$DEMO"
if [ ! -e "$DATABASE" ]; then
    "$SERVER" import-users "$ROOT/config/users.json" --database "$DATABASE"
fi

if [ "$mode" = server ]; then
    exec "$SERVER" --database "$DATABASE" --listen "$HOST" --port "$PORT"
fi

"$SERVER" --database "$DATABASE" --listen "$HOST" --port "$PORT" 2>"$LOG" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

# The server says where it listens once it is ready.
until grep -q " listening on $HOST:$PORT " "$LOG"; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "The chat server did not start:" >&2
        cat "$LOG" >&2
        echo "If another one runs already, open a client with: bash scripts/run.sh --client-only" >&2
        exit 1
    fi
    sleep 0.1
done
echo "Chat server on $HOST:$PORT (log: $LOG); another client: bash scripts/run.sh --client-only"
run_client
