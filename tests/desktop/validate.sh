#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the menu entry, the AppStream metainfo and the manual pages as written in the sources.
# Usage: validate.sh DEPLOY_DIR
set -eu
deploy=$1
desktop-file-validate "$deploy/org.murmelo.Murmelo.desktop"
appstreamcli validate --no-net --pedantic "$deploy/org.murmelo.Murmelo.metainfo.xml"
for page in "$deploy"/man/*.1; do
    # man prints roff's complaints (unknown requests, lines it cannot fit) on standard error.
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$page: $warnings"
        exit 1
    fi
done
echo "desktop entry, metainfo and manual pages are valid"
