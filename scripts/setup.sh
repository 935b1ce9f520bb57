# SPDX-License-Identifier: MIT
# Sourced by the other scripts: installs the Debian packages that are missing.
# Usage: install_missing PACKAGE...

install_missing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# What building the client, the server and their tests needs.
BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libgl-dev libx11-dev
    libsodium-dev libsqlite3-dev libpq-dev libsimdjson-dev libssl-dev
    fonts-dejavu-core
)

# What the tests start besides the programs: a PostgreSQL cluster, one under Patroni with etcd,
# a TCP load balancer, the openssl command that makes their throw-away certificates, and
# Python's ssl module and GnuTLS's client as third-party TLS clients.
TEST_PACKAGES=(postgresql patroni etcd-server haproxy openssl python3 gnutls-bin)

# configure_and_build BUILD_DIR [CMAKE_OPTION...] [-- BUILD_OPTION...]
configure_and_build() {
    local dir=$1
    shift
    local options=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "${options[@]}" >/dev/null
    cmake --build "$dir" "$@"
}
