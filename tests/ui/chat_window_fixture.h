// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "tests/support/chat_store.h"
#include "tests/support/demo_users.h"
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

// A chat window, talking to an in-memory chat server on a loopback port. The accounts:
// demo::TAVI, demo::BROM and demo::IVO.
class ChatWindowFixture
{
public:
    static const UserDirectory USERS;

    ChatWindowFixture();
    ~ChatWindowFixture();
    ChatWindowFixture(const ChatWindowFixture&) = delete;
    ChatWindowFixture& operator=(const ChatWindowFixture&) = delete;

    // Builds the chat window of `current` (which fetches the first conversation) without
    // showing it, and looks up its widgets. False, with a warning naming the widget, when one
    // is missing: the window is then deleted and no accessor may be used.
    bool build(const UserDirectory& users, const QString& current);
    // Builds it, shows it and makes it the active window.
    bool open(const UserDirectory& users = USERS, const QString& current = demo::TAVI.username);
    void close();

    QLabel* logged_in() const { return logged_in_label; }
    ContactList* contact_list() const { return contacts; }
    QPlainTextEdit* history() const { return view; }
    QLabel* status() const { return status_label; }
    QLabel* title() const { return title_label; }
    QLineEdit* message_entry() const { return entry; }
    QPushButton* send_button() const { return send; }
    QTimer* refresh_job() const { return timer; }

    QString connected() const;
    // The logged request lines of one action, oldest first.
    QList<QByteArray> requests(const QString& action) const;
    // A click on the centre of a row of the contact list.
    void click_contact(int row) const;

    ChatStore store;
    std::optional<FakeChatServer> server;
    QPointer<ChatWindow> window;

private:
    bool find_children();

    UserDirectory users;
    QLabel* logged_in_label = nullptr;
    ContactList* contacts = nullptr;
    QPlainTextEdit* view = nullptr;
    QLabel* status_label = nullptr;
    QLabel* title_label = nullptr;
    QLineEdit* entry = nullptr;
    QPushButton* send = nullptr;
    QTimer* timer = nullptr;
};
