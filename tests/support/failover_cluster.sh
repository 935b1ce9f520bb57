#!/ usr / bin / env bash
#SPDX - License - Identifier : MIT
#A throw -away PostgreSQL cluster under pg_auto_failover on loopback : a monitor and two nodes,
#a primary and its synchronous standby, each with its keeper, tuned with the settings in
#deploy / pg_auto_failover.
#failover_cluster.sh start DIR makes and starts it; DIR / url holds the URL that
#finds the primary among the nodes
#failover_cluster.sh primary DIR prints the node that takes writes(node1, node2)
#failover_cluster.sh port DIR NODE prints the node's port
#failover_cluster.sh kill DIR NODE kills the node's keeper and PostgreSQL with SIGKILL
#failover_cluster.sh run DIR NODE starts the node's keeper again
#failover_cluster.sh sql DIR NODE SQL runs SQL on the node itself, not on the primary
#failover_cluster.sh state DIR prints the monitor's view of the nodes
#failover_cluster.sh stop DIR kills everything and deletes DIR
#PostgreSQL refuses to run as root : run as root, the cluster runs as the user nobody, in a
#folder under / tmp that nobody owns.
set -euo pipefail

command=$1
dir=$(realpath -m "$2")
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
settings=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy/pg_auto_failover" && pwd)
command -v pg_autoctl >/dev/null || { echo "pg_autoctl is not installed" >&2; exit 1; }

home_of() { cat "$dir/home"; }

# Runs a command as the cluster's owner, with the keeper's files in NODE's folder.
as_node() {
    local node=$1 home
    home=$(home_of)
    shift
    local run=(env PATH="$bin:/usr/bin:/bin" XDG_CONFIG_HOME="$home/$node/config"
        XDG_DATA_HOME="$home/$node/share" XDG_RUNTIME_DIR="$home/$node/run"
        PGHOST="$home/socket" PGUSER=murmelo "$@")
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "${run[@]}"
    else
        "${run[@]}"
    fi
}

port_of() { cat "$(home_of)/$1/port"; }

# A cluster of its own for NODE (the monitor, the first primary), whose socket is in the shared folder, not in the system's.
init_node() {
    local node=$1 home
    home=$(home_of)
    as_node "$node" mkdir -p "$home/$node/run"
    as_node "$node" "$bin/initdb" -D "$home/$node/data" -U murmelo --auth=trust -E UTF8 \
        --no-locale --no-sync >"$home/$node/initdb.log"
    echo "unix_socket_directories = '$home/socket'" |
        as_node "$node" tee -a "$home/$node/data/postgresql.conf" >/dev/null
    echo "max_connections = 200" | as_node "$node" tee -a "$home/$node/data/postgresql.conf" >/dev/null
}

run_keeper() {
    local node=$1 home
    home=$(home_of)
    as_node "$node" setsid pg_autoctl run --pgdata "$home/$node/data" \
        >>"$home/$node/log" 2>&1 </dev/null &
}

# Kills every process of NODE, as when its host dies: those with the node's folder in their
# environment, and their children. The keeper's helpers rename themselves, PostgreSQL runs in
# sessions of its own, and its children write their titles over their environment.
kill_node() {
    local marker process pids=()
    marker="XDG_CONFIG_HOME=$(home_of)/$1/config"
    for process in /proc/[0-9]*; do
        if grep -qzxF -- "$marker" "$process/environ" 2>/dev/null; then
            pids+=("${process#/proc/}")
            mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "${process#/proc/}")
        fi
    done
    [ "${#pids[@]}" -gt 0 ] && kill -9 "${pids[@]}" 2>/dev/null || true
}

# Runs SQL on NODE itself.
sql_on() {
    as_node "$1" "$bin/psql" -qAt -v ON_ERROR_STOP=1 \
        "postgresql://murmelo@127.0.0.1:$(port_of "$1")/postgres?connect_timeout=2" -c "$2"
}

show_state() { as_node monitor pg_autoctl show state --pgdata "$(home_of)/monitor/data"; }

# Waits up to 60 s for the monitor's view to match the pattern.
wait_for_state() {
    for _ in $(seq 300); do
        show_state 2>/dev/null | grep -Eq "$1" && return 0
        sleep 0.2
    done
    echo "the cluster did not reach \"$1\":" >&2
    show_state >&2 || true
    return 1
}

case $command in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    home=$(mktemp -d /tmp/murmelo-failover.XXXXXX)
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$home"
    echo "$home" >"$dir/home"
    for node in monitor node1 node2; do
        as_node "$node" mkdir -p "$home/$node" "$home/socket"
        echo $((20000 + RANDOM % 40000)) | as_node "$node" tee "$home/$node/port" >/dev/null
    done
    common=(--hostname 127.0.0.1 --auth trust --no-ssl)

    init_node monitor
    as_node monitor setsid pg_autoctl create monitor --pgdata "$home/monitor/data" \
        --pgport "$(port_of monitor)" "${common[@]}" --run >"$home/monitor/log" 2>&1 </dev/null &
    for _ in $(seq 150); do
        monitor=$(as_node monitor pg_autoctl show uri --pgdata "$home/monitor/data" \
            --formation monitor 2>/dev/null) && break
        sleep 0.2
    done
    for _ in $(seq 150); do
        as_node monitor "$bin/psql" -qAt "$monitor" -c "SELECT 1" >/dev/null 2>&1 && break
        sleep 0.2
    done
    as_node monitor "$bin/psql" -q -v ON_ERROR_STOP=1 -p "$(port_of monitor)" -d pg_auto_failover \
        -f "$settings/monitor.sql" >/dev/null

    for node in node1 node2; do
        # The standby starts as a copy of the primary, and so has its socket folder.
        if [ "$node" = node1 ]; then
            init_node "$node"
        else
            as_node "$node" mkdir -p "$home/$node/run"
        fi
        as_node "$node" pg_autoctl create postgres --pgdata "$home/$node/data" \
            --pgport "$(port_of "$node")" --listen 127.0.0.1 --name "$node" "${common[@]}" \
            --monitor "$monitor" >>"$home/$node/log" 2>&1
        grep -Ev '^(#|$)' "$settings/keeper.conf" | while read -r name value; do
            as_node "$node" pg_autoctl config set --pgdata "$home/$node/data" "$name" "$value" \
                >/dev/null
        done
        run_keeper "$node"
        # The first node is the primary before the second one copies it.
        if [ "$node" = node1 ]; then
            wait_for_state "node1 .*\| +single +\| +single"
        fi
    done
    wait_for_state "node1 .*\| +primary +\| +primary"
    wait_for_state "node2 .*\| +secondary +\| +secondary"
    echo "postgresql://murmelo@127.0.0.1:$(port_of node1),127.0.0.1:$(port_of node2)/postgres?target_session_attrs=read-write&connect_timeout=2" >"$dir/url"
    ;;
primary)
    # A node may be slow to answer on a busy machine: a few tries.
    for _ in 1 2 3 4 5; do
        for node in node1 node2; do
            if [ "$(sql_on "$node" "SELECT pg_is_in_recovery()" 2>/dev/null)" = f ]; then
                echo "$node"
                exit 0
            fi
        done
        sleep 0.5
    done
    exit 1
    ;;
port)
    port_of "$3"
    ;;
kill)
    kill_node "$3"
    ;;
run)
    run_keeper "$3"
    ;;
sql)
    sql_on "$3" "$4"
    ;;
state)
    show_state
    ;;
stop)
    if [ -f "$dir/home" ]; then
        home=$(home_of)
        for node in node1 node2 monitor; do kill_node "$node"; done
        rm -rf "$home"
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start|primary|port|kill|run|sql|state|stop DIR [NODE [SQL]]" >&2
    exit 2
    ;;
esac
