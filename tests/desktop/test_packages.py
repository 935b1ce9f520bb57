#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Makes the Debian packages of a build, checks them with lintian and their dependencies,
unpacks them into a folder of their own (dpkg -x: the machine's own packages stay as they are),
validates what they install, then starts the unpacked client the way a menu does, from the Exec
line of its .desktop entry, under a virtual X server, and logs in to the unpacked server.
Run as root on a machine without murmelo-server, it then installs the server package with dpkg,
removes and purges it, and leaves the machine as it found it.
Usage: test_packages.py BUILD_DIR"""

import glob
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, find_child, read_line, wait_until  # noqa: E402

APP_ID = "org.murmelo.Murmelo"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
UNITS = ("murmelo-server.service", "murmelo-server@.service")


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} failed with status {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def field(package, name):
    return run(["dpkg-deb", "--field", package, name]).strip()


def check_package_fields(client, server):
    depends = field(client, "Depends")
    for needed in ("libqt6widgets6", "qt6-qpa-plugins"):
        assert needed in depends, f"murmelo does not depend on {needed}: {depends}"
    recommends = field(client, "Recommends")
    assert "fonts-noto-color-emoji" in recommends, f"murmelo recommends only: {recommends}"

    depends = field(server, "Depends")
    for needed in ("libsodium", "libsqlite3"):
        assert needed in depends, f"murmelo-server does not depend on {needed}: {depends}"
    for unwanted in ("libqt6widgets6", "libqt6gui6"):
        assert unwanted not in depends, f"murmelo-server depends on {unwanted}: {depends}"


def check_lintian(package):
    # Run as root lintian says so on standard error; only its tags count.
    result = subprocess.run(["lintian", "--tag-display-limit", "0", package],
                            capture_output=True, text=True)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert not errors, "lintian reports errors:\n" + "\n".join(errors)


def check_installed_files(root):
    share = os.path.join(root, "usr/share")
    desktop_file = os.path.join(share, "applications", f"{APP_ID}.desktop")
    run(["desktop-file-validate", desktop_file])
    run(["appstreamcli", "validate", "--no-net",
         os.path.join(share, "metainfo", f"{APP_ID}.metainfo.xml")])
    icons = os.path.join(share, "icons/hicolor")
    expected = [f"scalable/apps/{APP_ID}.svg"]
    expected += [f"{size}x{size}/apps/{APP_ID}.png" for size in ICON_SIZES]
    for icon in expected:
        assert os.path.isfile(os.path.join(icons, icon)), f"no icon {icon}"
    for page in ("murmelo.1.gz", "murmelo-server.1.gz"):
        assert os.path.isfile(os.path.join(share, "man/man1", page)), f"no manual page {page}"
    check_units(root)
    # The demo accounts come only as an example, never where the program looks by itself.
    assert not os.path.exists(os.path.join(share, "murmelo/users.json")), \
        "the demo directory is installed where the program reads it"
    return desktop_file


def check_units(root):
    units = os.path.join(root, "usr/lib/systemd/system")
    for unit in UNITS:
        assert os.path.isfile(os.path.join(units, unit)), f"no systemd unit {unit}"
    # systemd reads the units as it would on a machine with the package installed: the
    # program they start and the manual page they name must be where the package puts them.
    # The targets they are wanted by come from this machine.
    for target in glob.glob("/usr/lib/systemd/system/*.target"):
        destination = os.path.join(units, os.path.basename(target))
        if not os.path.exists(destination):
            shutil.copy(target, destination)
    # The reload command comes with every Debian system rather than with the package.
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    if not os.path.exists(os.path.join(root, "bin/kill")):
        shutil.copy("/bin/kill", os.path.join(root, "bin/kill"))
    instances = [unit.replace("@.", "@5051.") for unit in UNITS]
    run(["systemd-analyze", "verify", f"--root={root}"] + instances,
        env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
    # The sandbox, read as systemd would; a higher figure means a weaker sandbox.
    for unit in instances:
        run(["systemd-analyze", "security", "--offline=yes", f"--root={root}", "--threshold=30",
             unit])


def exec_line(desktop_file):
    with open(desktop_file, encoding="utf-8") as entry:
        match = re.search(r"^Exec=(.*)$", entry.read(), re.MULTILINE)
    assert match, "the .desktop entry has no Exec line"
    # Field codes such as %u stand for what the menu passes; a plain start passes nothing.
    return [word for word in shlex.split(match.group(1)) if not re.fullmatch(r"%[a-zA-Z]", word)]


def log_in_from_the_menu(root, desktop_file, folder):
    bin_dir = os.path.join(root, "usr/bin")
    # The client's example holds only hashes; the server's, the demo passwords themselves.
    example = os.path.join(root, "usr/share/doc/murmelo/examples/users.json")
    demo = os.path.join(root, "usr/share/doc/murmelo-server/examples/demo-users.json")
    with open(example, encoding="utf-8") as directory:
        assert all("password" not in user for user in json.load(directory)), example
    database = os.path.join(folder, "server.db")
    run([os.path.join(bin_dir, "murmelo-server"), "import-users", demo,
         "--database", database, "--hash-cost", "minimum"])

    config = os.path.join(folder, "config")
    os.makedirs(os.path.join(config, "murmelo"))
    shutil.copy(example, os.path.join(config, "murmelo/users.json"))
    environment = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       XDG_CONFIG_HOME=config, XDG_CONFIG_DIRS=os.path.join(folder, "none"),
                       HOME=folder, LANGUAGE="", LANG="C.UTF-8", LC_ALL="")

    # Without a directory of one's own the program says where to put one and where the
    # example is.
    lonely = dict(environment, XDG_CONFIG_HOME=os.path.join(folder, "empty"),
                  QT_QPA_PLATFORM="offscreen")
    result = subprocess.run(exec_line(desktop_file), env=lonely, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1, f"status {result.returncode} without a user directory"
    assert os.path.realpath(example) in result.stderr, result.stderr

    with DesktopSession() as session:
        read_end, write_end = os.pipe()
        server = session.start([os.path.join(bin_dir, "murmelo-server"), "--database", database,
                                "--port", "0", "--hash-cost", "minimum"], stderr=write_end)
        os.close(write_end)
        line = read_line(read_end, 20, "murmelo-server")
        port = re.search(r"listening on 127\.0\.0\.1:(\d+) ", line).group(1)

        import pyatspi
        client = session.start(exec_line(desktop_file),
                               env=dict(environment, **{k: os.environ[k] for k in (
                                   "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                   "QT_QPA_PLATFORM", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON")},
                                   CHAT_SERVER_PORT=port))
        desktop = pyatspi.Registry.getDesktop(0)

        def application():
            return next((app for app in desktop if app is not None and app.name == "murmelo"),
                        None)

        app = wait_until(application, 30, "the client on the accessibility bus")
        login = wait_until(lambda: find_child(app, None, "Murmelo Login"), 30,
                           "the login window")
        find_child(login, "text", "Username").queryEditableText().setTextContents("tolvane")
        find_child(login, "password text", "Password").queryEditableText() \
            .setTextContents(example_password(demo, "tolvane"))
        find_child(login, "push button", "Login").queryAction().doAction(0)
        wait_until(lambda: find_child(app, None, "Murmelo - Tavi"), 30, "the chat window")
        assert client.poll() is None, "the client ended after the login"
        session.stop(client)
        session.stop(server)
        os.close(read_end)


def unit_lines(path, key):
    """The values of `key` in a unit file, in order."""
    with open(path, encoding="utf-8") as unit:
        return [line.split("=", 1)[1].strip() for line in unit
                if line.startswith(key + "=")]


def read_environment_file(path, environment):
    """Reads KEY=VALUE lines as systemd's EnvironmentFile= does, later values replacing earlier
    ones; a value stays one piece, blanks and all."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            key, value = line.split("=", 1)
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            environment[key.strip()] = value


def exec_start_arguments(line, instance, environment):
    """ExecStart= as systemd expands it: %i is the instance, ${VAR} one argument, a word $VAR
    the value split at blanks (nothing when empty)."""
    arguments = []
    for word in line.replace("%i", instance).split():
        plain = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if plain:
            arguments += environment.get(plain.group(1), "").split()
            continue
        arguments.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                                lambda match: environment.get(match.group(1), ""), word))
    return arguments


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ask(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(line)
        return connection.makefile("rb").readline()


def run_instances_as_the_unit_says(root, folder):
    """Three instances of the template unit on one host, each started with the command line
    that systemd makes of the unit's lines and the deployment guide's files: one shared file,
    and one of each instance's own with its agent port."""
    unit = os.path.join(root, "usr/lib/systemd/system/murmelo-server@.service")
    configuration = os.path.join(folder, "etc-murmelo-server")
    os.makedirs(configuration)
    database = os.path.join(folder, "instances.db")
    run([os.path.join(root, "usr/bin/murmelo-server"), "init-db", "--database", database])
    with open(os.path.join(configuration, "instances.conf"), "w", encoding="utf-8") as shared:
        shared.write(f"MURMELO_DATABASE={database}\nMURMELO_LISTEN=127.0.0.1\n"
                     "MURMELO_OPTIONS=--log-level=failures --hash-cost minimum\n")
    ports = {free_port(): free_port() for _ in range(3)}
    for port, agent in ports.items():
        with open(os.path.join(configuration, f"instance-{port}.conf"), "w",
                  encoding="utf-8") as own:
            own.write(f"MURMELO_INSTANCE_OPTIONS=--agent-port {agent}\n")
    # The last instance has no file of its own, which the unit allows ("-" before the path).
    os.remove(os.path.join(configuration, f"instance-{list(ports)[-1]}.conf"))

    files = unit_lines(unit, "EnvironmentFile")
    assert files == ["/etc/murmelo-server/instances.conf",
                     "-/etc/murmelo-server/instance-%i.conf"], files
    servers = []
    try:
        for port in ports:
            environment = {}
            for file in files:
                optional = file.startswith("-")
                path = file.lstrip("-").replace("%i", str(port)).replace(
                    "/etc/murmelo-server", configuration)
                if optional and not os.path.exists(path):
                    continue
                read_environment_file(path, environment)
            arguments = exec_start_arguments(unit_lines(unit, "ExecStart")[0], str(port),
                                             environment)
            arguments[0] = os.path.join(root, arguments[0].lstrip("/"))
            servers.append(subprocess.Popen(arguments, stderr=subprocess.PIPE))
        for (port, agent), server in zip(ports.items(), servers):
            wait_until(lambda: server.poll() is not None or listening(port), 20,
                       f"the instance on port {port}")
            assert server.poll() is None, server.stderr.read().decode()
            reply = ask(port, b'{"action": "ping", "username": "x", "password": "y"}\n')
            assert reply.startswith(b'{"ok": false'), reply
        # Each agent port answers for its own instance; the one without a file has none.
        for port, agent in list(ports.items())[:-1]:
            assert ask(agent, b"") == b"up\n", f"the agent of {port} does not answer"
        assert not listening(list(ports.values())[-1])
    finally:
        for server in servers:
            server.terminate()
            server.wait(10)
            server.stderr.close()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def example_password(path, username):
    with open(path, encoding="utf-8") as directory:
        return next(user["password"] for user in json.load(directory)
                    if user["username"] == username)


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                            text=True)
    return result.returncode == 0 and "not-installed" not in result.stdout


def install_remove_purge(server):
    """Installs the server package on this machine with dpkg, enables the service and an
    instance the way the documents say, removes and purges it: removal keeps the data, purge
    leaves neither data nor links behind. Without systemd as PID 1 (a container, CI) the
    maintainer scripts skip what needs it and succeed quietly. Only as root, and only on a
    machine where the package and its data are not there already."""
    state = "/var/lib/private/murmelo-server"
    configuration = "/etc/murmelo-server"
    if os.geteuid() != 0 or installed("murmelo-server") or os.path.exists(state) \
            or os.path.lexists("/var/lib/murmelo-server") or os.path.exists(configuration):
        print("dpkg install, remove and purge skipped: not root, or murmelo-server is here")
        return
    wants = "/etc/systemd/system/multi-user.target.wants"
    links = [os.path.join(wants, unit) for unit in ("murmelo-server.service",
                                                   "murmelo-server@5051.service")]
    try:
        output = run(["dpkg", "--install", server])
        assert "murmelo-server.service" not in output, f"dpkg said:\n{output}"
        program = "/usr/bin/murmelo-server"
        with open("/usr/lib/systemd/system/murmelo-server.service", encoding="utf-8") as unit:
            assert f"ExecStart={program} " in unit.read(), "the unit starts another program"
        assert os.access(program, os.X_OK), f"{program} is not installed"

        for unit in ("murmelo-server", "murmelo-server@5051"):
            run(["systemctl", "enable", unit])
        for link in links:
            assert os.path.islink(link), f"systemctl enable made no {link}"
        # What the service's first start makes: its state folder and systemd's link to it.
        os.makedirs(state, mode=0o700)
        with open(os.path.join(state, "murmelo-server.db"), "w", encoding="utf-8") as database:
            database.write("messages and password hashes")
        os.symlink("private/murmelo-server", "/var/lib/murmelo-server")
        # What the deployment guide has the administrator make: the database's password.
        pgpass = os.path.join(configuration, "pgpass")
        os.makedirs(configuration, exist_ok=True)
        with open(os.open(pgpass, os.O_WRONLY | os.O_CREAT, 0o600), "w", encoding="utf-8") as file:
            file.write("db.example:5432:murmelo:murmelo:secret\n")

        run(["dpkg", "--remove", "murmelo-server"])
        assert not os.path.exists(program), "removal left the program"
        assert os.path.isfile(os.path.join(state, "murmelo-server.db")), \
            "removal deleted the database"
        assert os.path.isfile(pgpass), "removal deleted the database's password"

        run(["dpkg", "--purge", "murmelo-server"])
        assert not installed("murmelo-server"), "the package is still there after the purge"
        for link in links:
            assert not os.path.lexists(link), f"the purge left {link}"
        assert not os.path.lexists("/etc/systemd/system/murmelo-server.service"), \
            "the purge left the unit masked"
        assert not os.path.exists(state), "the purge left the database"
        assert not os.path.lexists("/var/lib/murmelo-server"), "the purge left the state link"
        assert not os.path.exists(pgpass), "the purge left the database's password"
        assert not os.path.exists(configuration), f"the purge left {configuration}"
    finally:
        if installed("murmelo-server"):
            subprocess.run(["dpkg", "--purge", "murmelo-server"], capture_output=True)
        for link in links:
            if os.path.islink(link):
                os.remove(link)
        shutil.rmtree(state, ignore_errors=True)
        if os.path.islink("/var/lib/murmelo-server"):
            os.remove("/var/lib/murmelo-server")
        shutil.rmtree(configuration, ignore_errors=True)


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="murmelo-packages-") as folder:
        run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
             "-B", os.path.join(folder, "packages")])
        client = glob.glob(os.path.join(folder, "packages", "murmelo_*.deb"))
        server = glob.glob(os.path.join(folder, "packages", "murmelo-server_*.deb"))
        assert len(client) == 1 and len(server) == 1, os.listdir(os.path.join(folder, "packages"))
        check_package_fields(client[0], server[0])
        for package in client + server:
            check_lintian(package)

        root = os.path.join(folder, "root")
        for package in client + server:
            run(["dpkg-deb", "--extract", package, root])
        desktop_file = check_installed_files(root)
        log_in_from_the_menu(root, desktop_file, folder)
        run_instances_as_the_unit_says(root, folder)
        install_remove_purge(server[0])
    print("packages built, checked, unpacked and started")


if __name__ == "__main__":
    main()
