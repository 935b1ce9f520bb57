// SPDX-License-Identifier: MIT

#include "tests/ui/chat_window_fixture.h"

#include "app/settings.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

const UserDirectory ChatWindowFixture::USERS = {
    {QStringLiteral("tolvane"),
     {QStringLiteral("tolvane"), QStringLiteral("harbor-tide-9052"), QStringLiteral("Tavi")}},
    {QStringLiteral("mosswren58"),
     {QStringLiteral("mosswren58"), QStringLiteral("lantern-moss-4417"), QStringLiteral("Brom")}},
    {QStringLiteral("quillfen"),
     {QStringLiteral("quillfen"), QStringLiteral("ink-and-fern"), QStringLiteral("Ivo")}},
};

ChatWindowFixture::ChatWindowFixture()
{
    server.emplace(store.handler());
    server->use();
}

ChatWindowFixture::~ChatWindowFixture()
{
    close();
    server.reset();
}

void ChatWindowFixture::build(const UserDirectory& directory, const QString& current)
{
    users = directory;
    window = new ChatWindow(users, users.value(current));
}

bool ChatWindowFixture::open(const UserDirectory& directory, const QString& current)
{
    build(directory, current);
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowExposed(window);
}

void ChatWindowFixture::close()
{
    delete window.data();
}

ContactList* ChatWindowFixture::contact_list() const
{
    return window->findChild<ContactList*>(QStringLiteral("contact_list"));
}

QPlainTextEdit* ChatWindowFixture::history() const
{
    return window->findChild<QPlainTextEdit*>(QStringLiteral("history"));
}

QLabel* ChatWindowFixture::status() const
{
    return window->findChild<QLabel*>(QStringLiteral("status_var"));
}

QLabel* ChatWindowFixture::title() const
{
    return window->findChild<QLabel*>(QStringLiteral("chat_title_var"));
}

QLineEdit* ChatWindowFixture::message_entry() const
{
    return window->findChild<QLineEdit*>(QStringLiteral("message_entry"));
}

QPushButton* ChatWindowFixture::send_button() const
{
    return window->findChild<QPushButton*>(QStringLiteral("send_button"));
}

QTimer* ChatWindowFixture::refresh_job() const
{
    return window->findChild<QTimer*>(QStringLiteral("refresh_job"));
}

ChatWindow* ChatWindowFixture::chat() const
{
    return window->findChild<ChatWindow*>();
}

QString ChatWindowFixture::connected() const
{
    return QStringLiteral("Connected to 127.0.0.1:%1").arg(server->port());
}

QList<QByteArray> ChatWindowFixture::requests(const QString& action) const
{
    QList<QByteArray> matching;
    for (const QByteArray& request : server->requests()) {
        if (ChatStore::action_of(request) == action)
            matching.append(request);
    }
    return matching;
}

void ChatWindowFixture::click_contact(int row) const
{
    ContactList* list = contact_list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}
