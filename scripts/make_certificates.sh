#!/bin/bash
# SPDX-License-Identifier: MIT
# Makes the throw-away certificates that the tests and the TLS demo (run.sh --tls) use, in the
# folder given:
#   ca.pem                  a certificate authority (and ca.key)
#   server.pem, server.key  a certificate for localhost, 127.0.0.1 and ::1 followed by the
#                           intermediate authority that signed it (a chain)
#   other-host.pem/.key     signed by the same chain, but for another host name only
#   expired.pem/.key        for localhost, but expired
#   renewed.pem/.key        a second good certificate for localhost, as a renewal would bring
#   rogue-ca.pem, rogue.pem/.key  an authority nobody trusts, and a localhost certificate from it
# Nothing here is meant to outlive the run that made it.
set -euo pipefail
folder=$1
mkdir -p "$folder"
cd "$folder"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

authority() { # name subject [signer]
    key "$1.key"
    if [ $# -eq 2 ]; then
        openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    else
        openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
        printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$1.ext"
        openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 \
            -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    fi
}

# The openssl ca command is the one that takes any start and end date, which an expired
# certificate needs.
leaf() { # name signer names start end
    local san="" name
    for name in ${3//,/ }; do
        if [[ $name =~ ^[0-9.:]+$ ]]; then san+="IP:$name,"; else san+="DNS:$name,"; fi
    done
    san=${san%,}
    key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=${3%%,*}" -out "$1.csr"
    mkdir -p "ca-$1"
    : >"ca-$1/index.txt"
    cat >"ca-$1/config" <<CONF
[ca]
default_ca = signer
[signer]
database = ca-$1/index.txt
new_certs_dir = ca-$1
serial = ca-$1/serial
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $san
CONF
    openssl rand -hex 8 >"ca-$1/serial"
    openssl ca -batch -config "ca-$1/config" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" \
        -startdate "$4" -enddate "$5" -notext -out "$1.leaf" 2>/dev/null
    cat "$1.leaf" "$2.pem" >"$1.pem"
    rm -rf "ca-$1" "$1.csr" "$1.leaf"
}

now=$(date -u -d '-1 hour' +%y%m%d%H%M%SZ)
soon=$(date -u -d '+30 days' +%y%m%d%H%M%SZ)
authority ca "Murmelo Test Root"
authority intermediate "Murmelo Test Intermediate" ca
leaf server intermediate "localhost,127.0.0.1,::1" "$now" "$soon"
leaf renewed intermediate "localhost,127.0.0.1,::1" "$now" "$soon"
leaf other-host intermediate "chat.example" "$now" "$soon"
leaf expired intermediate "localhost,127.0.0.1,::1" 200101000000Z 200201000000Z
authority rogue-ca "Murmelo Rogue Root"
leaf rogue rogue-ca "localhost,127.0.0.1,::1" "$now" "$soon"
rm -f ./*.csr ./*.ext ./*.srl
