// SPDX-License-Identifier: MIT

#include "ui/desktop_notification.h"

#include "ui/application_icon.h"

#include <QDBusConnection>
#include <QVariantMap>

namespace {

// Services that understand markup in the body would read a "<" of the text as a tag; those
// that do not show the text as it is, and quotes need no escaping in either.
QString markup_escaped(const QString& text)
{
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&amp;"));
    escaped.replace(u'<', QStringLiteral("&lt;"));
    escaped.replace(u'>', QStringLiteral("&gt;"));
    return escaped;
}

} // namespace

void send_desktop_notification(const QString& summary, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // send() asks for no reply, so an absent service costs nothing.
    bus.send(desktop_notification_call(summary, body));
}

QDBusMessage desktop_notification_call(const QString& summary, const QString& body,
                                       const QStringList& actions)
{
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The hint lets the desktop group the notification with the program's menu entry.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), application_id()}};
    notify << QStringLiteral("Murmelo") << 0U << application_id() << summary << markup_escaped(body)
           << actions << hints << -1;
    return notify;
}

void flush_desktop_notifications()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Messages leave in the order sent: once the bus has answered this call, the notifications
    // before it have reached the bus.
    const QDBusMessage get_id = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    bus.call(get_id, QDBus::Block, 1000);
}
