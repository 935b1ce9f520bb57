// SPDX-License-Identifier: MIT

#include "ui/contact_notifier.h"

#include "ui/desktop_notification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");

} // namespace

ContactNotifier::ContactNotifier(QObject* parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // From whichever process serves notifications now or later.
    bus.connect(QString(), PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                SLOT(on_action_invoked(uint, QString)));
    bus.connect(QString(), PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                SLOT(on_closed(uint, uint)));
}

void ContactNotifier::notify(const QString& username, const QString& summary, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const QStringList actions{QStringLiteral("default"),
                              QCoreApplication::translate("ContactNotifier", "Open")};
    // The id comes back later; the window does not wait for the service.
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(desktop_notification_call(summary, body, actions)), this);
    const quint64 number = ++sent;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, username, number](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<uint> reply = *call;
                call->deleteLater();
                if (!reply.isValid())
                    return;
                if (number <= withdrawn_up_to.value(username))
                    close(reply.value());
                else
                    shown.insert(reply.value(), username);
            });
}

void ContactNotifier::withdraw(const QString& username)
{
    withdrawn_up_to.insert(username, sent);
    for (auto it = shown.begin(); it != shown.end();) {
        if (it.value() == username) {
            close(it.key());
            it = shown.erase(it);
        } else {
            ++it;
        }
    }
}

void ContactNotifier::close(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(INTERFACE, PATH, INTERFACE,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    QDBusConnection::sessionBus().asyncCall(call);
}

void ContactNotifier::on_action_invoked(uint id, const QString& action)
{
    const auto it = shown.constFind(id);
    if (it == shown.cend() || action != u"default")
        return;
    emit chosen(*it);
}

void ContactNotifier::on_closed(uint id, uint reason)
{
    Q_UNUSED(reason);
    shown.remove(id);
}
