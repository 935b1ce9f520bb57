# SPDX-License-Identifier: MIT
"""A private desktop for the tests that run the real client: a virtual X server, a D-Bus
session bus and, through it, the accessibility bus. Everything is started here and stopped
when the session ends; nothing of the machine's own desktop is used."""

import os
import signal
import subprocess
import tempfile
import time


def wait_until(condition, seconds, what):
    """Polls condition until it gives a true value, which is returned; fails after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds}s waiting for {what}")
        time.sleep(0.1)


def find_child(node, role=None, name=None):
    """The first accessible at or below node with the role and name asked for (None matches
    anything), or None."""
    if node is None:
        return None
    if role in (None, node.getRoleName()) and name in (None, node.name):
        return node
    for child in node:
        found = find_child(child, role, name)
        if found is not None:
            return found
    return None


def read_line(fd, seconds, what):
    """The first line written to the pipe fd by a starting server."""
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not start within {seconds}s")
        chunk = os.read(fd, 256)
        if not chunk:
            raise AssertionError(f"{what} ended before it started")
        data += chunk
    return data.decode().strip()


class DesktopSession:
    """Use as a context manager; afterwards os.environ points at the private desktop, so that
    pyatspi, imported only then, reads this session's accessibility bus."""

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="murmelo-desktop-")
        self.processes = []
        runtime = os.path.join(self.folder.name, "runtime")
        os.mkdir(runtime, 0o700)

        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp"], pass_fds=(write_end,))
        os.close(write_end)
        display = read_line(read_end, 20, "Xvfb")
        os.close(read_end)

        read_end, write_end = os.pipe()
        self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                    f"--print-address={write_end}"], pass_fds=(write_end,))
        os.close(write_end)
        address = read_line(read_end, 20, "dbus-daemon")
        os.close(read_end)

        os.environ.update({
            "DISPLAY": f":{display}",
            "DBUS_SESSION_BUS_ADDRESS": address,
            "XDG_RUNTIME_DIR": runtime,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
        })
        for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "XAUTHORITY"):
            os.environ.pop(name, None)
        return self

    def start(self, command, **options):
        """Starts a process in its own process group, stopped with the session."""
        process = subprocess.Popen(command, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def stop(self, process, seconds=10):
        """Ends process and whatever it started (the bus's activated services among them)."""
        if process.poll() is None:
            with_group(process, signal.SIGTERM)
            try:
                process.wait(seconds)
            except subprocess.TimeoutExpired:
                with_group(process, signal.SIGKILL)
                process.wait()
        # Children that outlived their parent in the group.
        with_group(process, signal.SIGKILL)

    def __exit__(self, *exception):
        for process in reversed(self.processes):
            self.stop(process)
        self.folder.cleanup()
        return False


def with_group(process, signal_number):
    try:
        os.killpg(process.pid, signal_number)
    except ProcessLookupError:
        pass
