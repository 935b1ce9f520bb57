// SPDX-License-Identifier: MIT

#include "tests/support/session_bus.h"

// Starts dbus-daemon in the foreground, so that the QProcess holds the daemon itself and the
// destructor can end it, and takes the first line it prints as the address of the bus.
SessionBus::SessionBus()
{
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    if (!daemon.waitForStarted(10000))
        return;
    // The daemon prints its address once it accepts connections.
    while (!daemon.canReadLine() && daemon.waitForReadyRead(10000)) {
    }
    // A daemon that ended without printing leaves nothing to read, so the address stays empty.
    bus_address = QString::fromUtf8(daemon.readLine()).trimmed();
}

SessionBus::~SessionBus()
{
    if (daemon.state() == QProcess::NotRunning)
        return;
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished();
    }
}
