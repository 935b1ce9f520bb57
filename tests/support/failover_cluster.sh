#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A throw-away PostgreSQL cluster under Patroni on loopback: one etcd member and two nodes, a
# primary and its synchronous standby, each with its Patroni, with the timings and replication
# settings of deploy/patroni/patroni.yml.
#   failover_cluster.sh start DIR          makes and starts it; DIR/url holds the URL that
#                                          finds the primary among the nodes
#   failover_cluster.sh primary DIR        prints the node that takes writes (node1, node2)
#   failover_cluster.sh kill DIR NODE      kills the node's Patroni and PostgreSQL with SIGKILL
#   failover_cluster.sh run DIR NODE       starts the node's Patroni again
#   failover_cluster.sh sql DIR NODE SQL   runs SQL on the node itself, not on the primary
#   failover_cluster.sh state DIR          prints Patroni's view of the nodes
#   failover_cluster.sh stop DIR           kills everything and deletes DIR
# PostgreSQL refuses to run as root: run as root, the cluster runs as the user nobody, in a
# folder under /tmp that nobody owns.
set -euo pipefail

command=$1
dir=$(realpath -m "$2")
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
shipped=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy/patroni" && pwd)/patroni.yml
for program in patroni patronictl etcd; do
    command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done

home_of() { cat "$dir/home"; }

# Runs a command as the cluster's owner, marked as one of NODE's processes, in the cluster's
# folder: the owner may not reach the caller's folder, which Patroni's helpers go back to.
as_node() {
    local node=$1 home
    home=$(home_of)
    shift
    local run=(env PATH="$bin:/usr/bin:/bin" HOME="$home" MURMELO_FAILOVER_NODE="$home/$node" "$@")
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$home" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- "${run[@]}")
    else
        (cd "$home" && exec "${run[@]}")
    fi
}

port_of() { cat "$(home_of)/$1/port"; }

# A setting of the shipped configuration's dcs section, which the cluster takes as it is.
shipped_setting() {
    sed -n "s/^ *$1: *\"\\{0,1\\}\\([a-z0-9]*\\)\"\\{0,1\\}$/\\1/p" "$shipped" | head -n 1
}

# NODE's Patroni configuration: the shipped one's timings and replication, on loopback.
write_config() {
    local node=$1 home
    home=$(home_of)
    as_node "$node" tee "$home/$node/patroni.yml" >/dev/null <<CONFIG
scope: murmelo
name: $node
restapi:
  listen: 127.0.0.1:$(cat "$home/$node/api_port")
  connect_address: 127.0.0.1:$(cat "$home/$node/api_port")
etcd3:
  hosts: 127.0.0.1:$(port_of etcd)
bootstrap:
  dcs:
    ttl: $(shipped_setting ttl)
    loop_wait: $(shipped_setting loop_wait)
    retry_timeout: $(shipped_setting retry_timeout)
    synchronous_mode: $(shipped_setting synchronous_mode)
    synchronous_mode_strict: $(shipped_setting synchronous_mode_strict)
    postgresql:
      use_pg_rewind: true
      parameters:
        max_connections: 200
        synchronous_commit: "$(shipped_setting synchronous_commit)"
  initdb:
    - encoding: UTF8
    - no-locale
  pg_hba:
    - local all all trust
    - host all all 127.0.0.1/32 trust
    - host replication all 127.0.0.1/32 trust
postgresql:
  listen: 127.0.0.1:$(port_of "$node")
  connect_address: 127.0.0.1:$(port_of "$node")
  data_dir: $home/$node/data
  bin_dir: $bin
  authentication:
    superuser: {username: murmelo}
    replication: {username: replicator}
  parameters:
    unix_socket_directories: $home/$node
CONFIG
}

run_node() {
    local node=$1 home
    home=$(home_of)
    as_node "$node" setsid patroni "$home/$node/patroni.yml" >>"$home/$node/log" 2>&1 </dev/null &
}

# Runs SQL on NODE itself.
sql_on() {
    as_node "$1" "$bin/psql" -qAt -v ON_ERROR_STOP=1 \
        "postgresql://murmelo@127.0.0.1:$(port_of "$1")/postgres?connect_timeout=2" -c "$2"
}

show_state() { as_node etcd patronictl -c "$(home_of)/node1/patroni.yml" list; }

# Waits up to 60 s for Patroni's view to match the pattern.
wait_for_state() {
    for _ in $(seq 300); do
        show_state 2>/dev/null | grep -Eq "$1" && return 0
        sleep 0.2
    done
    echo "the cluster did not reach \"$1\":" >&2
    show_state >&2 || true
    return 1
}

# Kills every process of NODE, as when its host dies: those marked as the node's in their
# environment, and their children, which write their titles over their environment.
kill_node() {
    local marker process pids=()
    marker="MURMELO_FAILOVER_NODE=$(home_of)/$1"
    for process in /proc/[0-9]*; do
        if grep -qzxF -- "$marker" "$process/environ" 2>/dev/null; then
            pids+=("${process#/proc/}")
            mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "${process#/proc/}")
        fi
    done
    if [ "${#pids[@]}" -gt 0 ]; then
        kill -9 "${pids[@]}" 2>/dev/null || true
    fi
}

case $command in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    home=$(mktemp -d /tmp/murmelo-failover.XXXXXX)
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$home"
    echo "$home" >"$dir/home"
    for node in etcd node1 node2; do
        as_node "$node" mkdir -p "$home/$node"
        echo $((20000 + RANDOM % 40000)) | as_node "$node" tee "$home/$node/port" >/dev/null
        echo $((20000 + RANDOM % 40000)) | as_node "$node" tee "$home/$node/api_port" >/dev/null
    done
    as_node etcd setsid etcd --name etcd --data-dir "$home/etcd/data" \
        --listen-client-urls "http://127.0.0.1:$(port_of etcd)" \
        --advertise-client-urls "http://127.0.0.1:$(port_of etcd)" \
        --listen-peer-urls "http://127.0.0.1:$(cat "$home/etcd/api_port")" \
        --initial-advertise-peer-urls "http://127.0.0.1:$(cat "$home/etcd/api_port")" \
        --initial-cluster "etcd=http://127.0.0.1:$(cat "$home/etcd/api_port")" \
        >"$home/etcd/log" 2>&1 </dev/null &
    for node in node1 node2; do
        write_config "$node"
    done
    # The first node leads before the second one copies it.
    run_node node1
    wait_for_state "node1 .*\| +Leader +\| +running"
    run_node node2
    wait_for_state "node2 .*\| +Sync Standby +\| +(streaming|running)"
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
kill)
    kill_node "$3"
    ;;
run)
    run_node "$3"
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
        for node in node1 node2 etcd; do kill_node "$node"; done
        rm -rf "$home"
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start|primary|kill|run|sql|state|stop DIR [NODE [SQL]]" >&2
    exit 2
    ;;
esac
