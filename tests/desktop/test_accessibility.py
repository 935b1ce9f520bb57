#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs the built client on a private desktop and reads it as a screen reader does, through the
AT-SPI accessibility bus: both windows are frames, the login goes through the accessible fields
and button, a message sent shows in the conversation's accessible text, and the status line's
accessible name is its current text, an error included, once the server has gone away.
Usage: test_accessibility.py BIN_DIR USERS_JSON"""

import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, find_child, read_line, wait_until  # noqa: E402


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def main():
    bin_dir, users_json = (os.path.abspath(path) for path in sys.argv[1:3])
    with open(users_json, encoding="utf-8") as users:
        brom, tavi = json.load(users)[:2]

    with tempfile.TemporaryDirectory(prefix="murmelo-accessibility-") as folder, \
            DesktopSession() as session:
        database = os.path.join(folder, "server.db")
        subprocess.run([os.path.join(bin_dir, "murmelo-server"), "import-users", users_json,
                        "--database", database, "--hash-cost", "minimum"],
                       check=True, capture_output=True, timeout=60)
        read_end, write_end = os.pipe()
        server = session.start([os.path.join(bin_dir, "murmelo-server"), "--database", database,
                                "--port", "0", "--hash-cost", "minimum"], stderr=write_end)
        os.close(write_end)
        port = re.search(r"listening on 127\.0\.0\.1:(\d+) ",
                         read_line(read_end, 20, "murmelo-server")).group(1)
        os.close(read_end)

        config = os.path.join(folder, "config")
        os.makedirs(os.path.join(config, "murmelo"))
        with open(os.path.join(config, "murmelo/users.json"), "w", encoding="utf-8") as copy, \
                open(users_json, encoding="utf-8") as original:
            copy.write(original.read())
        client = session.start([os.path.join(bin_dir, "murmelo")],
                               env=dict(os.environ, XDG_CONFIG_HOME=config, HOME=folder,
                                        XDG_CONFIG_DIRS=os.path.join(folder, "none"),
                                        LANGUAGE="", LANG="C.UTF-8", LC_ALL="",
                                        CHAT_SERVER_PORT=port))

        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        app = wait_until(lambda: next((a for a in desktop if a is not None and
                                       a.name == "murmelo"), None), 30,
                         "the client on the accessibility bus")

        login = wait_until(lambda: find_child(app, None, "Murmelo Login"), 30, "the login window")
        assert login.getRoleName() == "frame", f"the login window is a {login.getRoleName()}"
        find_child(login, "text", "Username").queryEditableText() \
            .setTextContents(brom["username"])
        find_child(login, "password text", "Password").queryEditableText() \
            .setTextContents(brom["password"])
        find_child(login, "push button", "Login").queryAction().doAction(0)

        title = f"Murmelo - {brom['nickname']}"
        chat = wait_until(lambda: find_child(app, None, title), 30, "the chat window")
        assert chat.getRoleName() == "frame", f"the chat window is a {chat.getRoleName()}"

        # A status bar, which screen readers announce as the program's status.
        status = wait_until(lambda: find_child(chat, "status bar",
                                               f"Connected to 127.0.0.1:{port}"),
                            10, "the status line read as a status bar with its text")

        message = "heard by a screen reader"
        contacts = find_child(chat, None, "Contacts")
        assert contacts is not None, "no accessible contact list"
        entry = find_child(chat, "text", "Message")
        assert entry is not None, "no accessible message field"
        entry.queryEditableText().setTextContents(message)
        find_child(chat, "push button", "Send").queryAction().doAction(0)
        history = find_child(chat, None, "Conversation")
        assert history is not None, "no accessible conversation"
        wait_until(lambda: f"] {brom['nickname']}: {message}" in text_of(history), 10,
                   "the message sent in the conversation's text")

        # With the server gone, the next refresh fails and the status line says why; a screen
        # reader hears that text, not a fixed label.
        session.stop(server)
        wait_until(lambda: status.name.startswith("Could not connect"), 10,
                   f"the error in the status line's accessible name (it is {status.name!r})")
        assert client.poll() is None, "the client ended"
        session.stop(client)
    print("both windows are frames; login, send and status read through AT-SPI")


if __name__ == "__main__":
    main()
