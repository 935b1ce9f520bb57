// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "tests/support/chat_store.h"
#include "tests/support/fake_chat_server.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <optional>

class ChatWindow;
class ContactList;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// A chat window, talking to an in-memory chat server on a loopback
// port. The accounts: "tolvane" (Tavi), "mosswren58" (Brom) and "quillfen" (Ivo).
class ChatWindowFixture
{
public:
    static const UserDirectory USERS;
    static User user(const QString& username) { return USERS.value(username); }

    ChatWindowFixture();
    ~ChatWindowFixture();
    ChatWindowFixture(const ChatWindowFixture&) = delete;
    ChatWindowFixture& operator=(const ChatWindowFixture&) = delete;

    // Builds the chat window of `current` (which fetches the first conversation) without
    // showing it.
    void build(const UserDirectory& users, const QString& current);
    // Builds it, shows it and makes it the active window.
    bool open(const UserDirectory& users = USERS,
              const QString& current = QStringLiteral("tolvane"));
    void close();

    ContactList* contact_list() const;
    QPlainTextEdit* history() const;
    QLabel* status() const;
    QLabel* title() const;
    QLineEdit* message_entry() const;
    QPushButton* send_button() const;
    QTimer* refresh_job() const;
    ChatWindow* chat() const;

    QString connected() const;
    // The logged request lines of one action, oldest first.
    QList<QByteArray> requests(const QString& action) const;
    // A click on the centre of a row of the contact list.
    void click_contact(int row) const;

    ChatStore store;
    std::optional<FakeChatServer> server;
    QPointer<ChatWindow> window;

private:
    UserDirectory users;
};
