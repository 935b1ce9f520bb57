// SPDX-License-Identifier: MIT

#pragma once

#include <QDBusMessage>
#include <QString>
#include <QStringList>

// Asks the desktop's notification service (org.freedesktop.Notifications on the session bus)
// to show `summary` with `body`, and returns at once without waiting for an answer. Nothing
// happens when there is no session bus or no such service on it. Needs a QCoreApplication.
void send_desktop_notification(const QString& summary, const QString& body);

// The Notify call that send_desktop_notification() makes, with `actions` (pairs of an action's
// key and its label; "default" is what a click on the notification runs).
QDBusMessage desktop_notification_call(const QString& summary, const QString& body,
                                       const QStringList& actions = {});

// Returns once the notifications sent so far have left the process, so that a program may exit
// right after sending one. Waits for the bus itself, at most a second, never for the service.
void flush_desktop_notifications();
