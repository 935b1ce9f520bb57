#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A third-party TLS client for the server's tests: Python's ssl module.

    tls_exchange.py PORT CA_FILE [PORT...] < lines

Sends each request line of standard input on a connection of its own, to the ports in turn,
verifying the server's certificate against CA_FILE and the name "localhost", and offering the
session of the previous connection. Prints one line per request: "resumed" or "full", the
serial number of the server's certificate, and the response line, separated by blanks.
A failure prints "error" and the reason, and exits with status 1.
"""
import socket
import ssl
import sys


def main():
    ports = [int(sys.argv[1])] + [int(port) for port in sys.argv[3:]]
    context = ssl.create_default_context(cafile=sys.argv[2])
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    session = None
    for number, line in enumerate(sys.stdin.buffer.read().splitlines()):
        port = ports[number % len(ports)]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                tls.sendall(line + b"\n")
                response = b""
                while b"\n" not in response:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    response += piece
                session = tls.session
                kind = "resumed" if tls.session_reused else "full"
                serial = tls.getpeercert()["serialNumber"]
                print(kind, serial, response.split(b"\n")[0].decode(), flush=True)


try:
    main()
except (OSError, ssl.SSLError) as error:
    print("error", error, flush=True)
    sys.exit(1)
