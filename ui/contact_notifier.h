// SPDX-License-Identifier: MIT

#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// Desktop notifications about a contact's messages that the user can click: a click (the
// notification's default action) emits chosen() with that contact. Nothing happens where no
// notification service runs.
class ContactNotifier : public QObject
{
    Q_OBJECT

public:
    explicit ContactNotifier(QObject* parent = nullptr);

    // Shows `summary` with `body` about `username`'s messages, and returns at once.
    void notify(const QString& username, const QString& summary, const QString& body);
    // Takes back every notification about `username`'s messages, also one whose id the
    // service has not told yet: the user sees that conversation now.
    void withdraw(const QString& username);

signals:
    void chosen(const QString& username);

private slots:
    void on_action_invoked(uint id, const QString& action);
    void on_closed(uint id, uint reason);

private:
    void close(uint id);

    // The notifications shown and not yet closed, by the service's id.
    QHash<uint, QString> shown;
    // Each notify() has a number; by username, the number of the last one sent before the
    // user saw that conversation, so that an id that comes later is closed at once.
    quint64 sent = 0;
    QHash<QString, quint64> withdrawn_up_to;
};
