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

signals:
    void chosen(const QString& username);

private slots:
    void on_action_invoked(uint id, const QString& action);
    void on_closed(uint id, uint reason);

private:
    // The notifications shown and not yet closed, by the service's id.
    QHash<uint, QString> shown;
};
