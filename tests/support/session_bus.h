// SPDX-License-Identifier: MIT

#pragma once

#include <QProcess>
#include <QString>

// A private D-Bus session bus for one test: dbus-daemon started on construction and stopped on
// destruction. The machine's own session bus is never touched.
class SessionBus
{
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Empty when the daemon did not start.
    QString address() const { return bus_address; }

private:
    QProcess daemon;
    QString bus_address;
};
