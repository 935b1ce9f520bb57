# SPDX-License-Identifier: MIT
"""The deployment guide's recipe for HAProxy ending TLS, run as it stands: its shell blocks make
the PEM file and the ticket keys, rotate the keys and install certbot's renewal hook, in a
folder of this test's own instead of /etc and without sudo or systemd. deploy/haproxy-tls.cfg
must pass `haproxy -c` with what they make, and a real HAProxy started with it must resume a
session after one rotation, not after the key that sealed it is gone, and serve a renewed
certificate after the hook. Everything listens on and connects to loopback addresses only."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(sys.argv[1])
GUIDE = os.path.join(SOURCE, "docs/deployment.md")
CONFIGURATION = os.path.join(SOURCE, "deploy/haproxy-tls.cfg")
CERTIFICATES = os.path.join(SOURCE, "scripts/make_certificates.sh")


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=60, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command} failed with status {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def recipe_blocks():
    """The shell blocks of the guide's part on HAProxy's certificate and ticket keys."""
    with open(GUIDE, encoding="utf-8") as guide:
        text = guide.read()
    start = text.index("**HAProxy's certificate and ticket keys.**")
    end = text.index("The test `haproxy_tls_recipe`", start)
    blocks = re.findall(r"```sh\n(.*?)```", text[start:end], re.DOTALL)
    assert len(blocks) == 3, f"expected the set-up, rotation and hook blocks, found {len(blocks)}"
    return blocks


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Recipe:
    def __init__(self, folder):
        self.folder = folder
        self.etc = os.path.join(folder, "haproxy")
        self.live = os.path.join(folder, "letsencrypt/live/chat.example")
        self.hooks = os.path.join(folder, "letsencrypt/renewal-hooks/deploy")
        self.bin = os.path.join(folder, "bin")
        self.reloads = os.path.join(folder, "reloads")
        self.port = free_port()
        os.makedirs(self.live)
        os.makedirs(self.hooks)
        os.makedirs(self.bin)
        # systemctl only records what it was asked: the test restarts HAProxy itself.
        stub = os.path.join(self.bin, "systemctl")
        with open(stub, "w", encoding="utf-8") as script:
            script.write(f'#!/bin/sh\necho "$*" >> {self.reloads}\n')
        os.chmod(stub, 0o755)
        self.environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"])

    def localise(self, text):
        """The guide's paths moved into the test's folder, and its commands run without sudo."""
        text = text.replace("/etc/letsencrypt/live/chat.example", self.live)
        text = text.replace("/etc/letsencrypt/renewal-hooks/deploy", self.hooks)
        text = text.replace("/etc/haproxy", self.etc)
        text = text.replace("/run/haproxy", self.etc)
        return re.sub(r"\bsudo ", "", text)

    def run_block(self, block):
        run(["bash", "-euo", "pipefail", "-c", self.localise(block)], env=self.environment)

    def write_configuration(self):
        os.makedirs(self.etc, exist_ok=True)
        with open(CONFIGURATION, encoding="utf-8") as sample:
            text = self.localise(sample.read())
        # Loopback only: the sample's private addresses become loopback ones, and its port a
        # free one.
        text = text.replace("bind :5050", f"bind 127.0.0.1:{self.port}")
        text = text.replace("10.0.0.", "127.0.0.")
        with open(os.path.join(self.etc, "haproxy.cfg"), "w", encoding="utf-8") as copy:
            copy.write(text)

    def keys(self):
        with open(os.path.join(self.etc, "tls-ticket-keys"), encoding="utf-8") as file:
            return file.read().splitlines()


class Haproxy:
    def __init__(self, recipe):
        self.recipe = recipe
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["haproxy", "-db", "-f", os.path.join(self.recipe.etc, "haproxy.cfg")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while True:
            assert self.process.poll() is None, self.process.stderr.read().decode()
            try:
                socket.create_connection(("127.0.0.1", self.recipe.port), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "HAProxy did not start listening"
                time.sleep(0.1)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(10)
        if self.process:
            self.process.stderr.close()
        self.process = None

    def restart(self):
        self.stop()
        self.start()


def handshake(recipe, session, certificates):
    """One TLS 1.2 handshake with HAProxy; `session` is read from and written to. Returns what
    s_client printed."""
    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{recipe.port}",
               "-servername", "localhost", "-tls1_2", "-CAfile",
               os.path.join(certificates, "ca.pem"), "-sess_out", session]
    if os.path.exists(session):
        command += ["-sess_in", session]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=30)
    assert "Verify return code: 0 (ok)" in result.stdout, result.stdout + result.stderr
    return result.stdout


def served_serial(output):
    certificate = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", output,
                            re.DOTALL).group(0)
    return run(["openssl", "x509", "-noout", "-serial"], input=certificate).strip()


def main():
    with tempfile.TemporaryDirectory(prefix="murmelo-haproxy-tls-") as folder:
        certificates = os.path.join(folder, "certificates")
        run(["bash", CERTIFICATES, certificates])
        recipe = Recipe(folder)
        # What Let's Encrypt leaves in its live folder.
        shutil.copy(os.path.join(certificates, "server.pem"),
                    os.path.join(recipe.live, "fullchain.pem"))
        shutil.copy(os.path.join(certificates, "server.key"),
                    os.path.join(recipe.live, "privkey.pem"))
        set_up, rotation, hook = recipe_blocks()

        # The set-up block ends with `haproxy -c` on the sample: it must pass.
        recipe.write_configuration()
        recipe.run_block(set_up)
        bundle = os.path.join(recipe.etc, "certs/chat.example.pem")
        assert os.stat(bundle).st_mode & 0o077 == 0, "the PEM file is readable by others"
        with open(bundle, encoding="utf-8") as pem:
            assert pem.read().count("-----BEGIN") == 3, "not certificate, chain and key"
        first_keys = recipe.keys()
        assert len(first_keys) == 3, first_keys
        for key in first_keys:
            assert len(run(["openssl", "base64", "-d", "-A"], input=key, encoding="latin-1")) == 80
        with open(recipe.reloads, encoding="utf-8") as reloads:
            assert reloads.read() == "reload haproxy\n"

        haproxy = Haproxy(recipe)
        try:
            haproxy.start()
            session = os.path.join(folder, "session")
            assert "New, TLSv1.2" in handshake(recipe, session, certificates)
            assert "Reused, TLSv1.2" in handshake(recipe, session, certificates)
            sealed = os.path.join(folder, "sealed-before-the-rotation")
            shutil.copy(session, sealed)

            # One rotation: the oldest key goes, a new one comes; the ticket still opens.
            recipe.run_block(rotation)
            keys = recipe.keys()
            assert len(keys) == 3 and keys[:2] == first_keys[1:] and keys[2] not in first_keys
            haproxy.restart()
            assert "Reused, TLSv1.2" in handshake(recipe, sealed, certificates)
            # A second one drops the key that sealed it: a full handshake, nothing worse.
            shutil.copy(session, sealed)
            recipe.run_block(rotation)
            haproxy.restart()
            assert "New, TLSv1.2" in handshake(recipe, sealed, certificates)

            # certbot's hook puts a renewed certificate in place and asks for a reload.
            recipe.run_block(hook)
            renewed = os.path.join(folder, "letsencrypt/live/renewed")
            os.makedirs(renewed)
            shutil.copy(os.path.join(certificates, "renewed.pem"),
                        os.path.join(renewed, "fullchain.pem"))
            shutil.copy(os.path.join(certificates, "renewed.key"),
                        os.path.join(renewed, "privkey.pem"))
            run([os.path.join(recipe.hooks, "haproxy")],
                env=dict(recipe.environment, RENEWED_LINEAGE=renewed))
            haproxy.restart()
            fresh = os.path.join(folder, "fresh-session")
            expected = run(["openssl", "x509", "-noout", "-serial", "-in",
                            os.path.join(certificates, "renewed.pem")]).strip()
            assert served_serial(handshake(recipe, fresh, certificates)) == expected
        finally:
            haproxy.stop()
    print("the guide's HAProxy TLS recipe holds")


if __name__ == "__main__":
    main()
