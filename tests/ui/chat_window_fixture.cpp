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

namespace {

// The child of `window` named `name`, or nullptr with a warning that says what is missing.
template <typename T> T* child(const QObject* window, const char* name)
{
    // The search covers the whole tree below `window`, and class and name must both match: a
    // widget of that name but another class counts as missing.
    T* found = window->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qWarning("the chat window has no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

} // namespace

const UserDirectory ChatWindowFixture::USERS = demo::directory({demo::TAVI, demo::BROM, demo::IVO});

ChatWindowFixture::ChatWindowFixture()
{
    // The handler comes from `store`, which is declared before `server` and so is built before it
    // and destroyed after it.
    server.emplace(store.handler());
    server->use();
}

ChatWindowFixture::~ChatWindowFixture()
{
    // The window goes first, while the server it talks to still exists.
    close();
    server.reset();
}

bool ChatWindowFixture::build(const UserDirectory& directory, const QString& current)
{
    // The window is built from the fixture's own copy, so the caller's directory may be a
    // temporary.
    users = directory;
    window = new ChatWindow(users, users.value(current));
    if (find_children())
        return true;
    // This leaves the pointers that were found dangling, hence the ban on the accessors after
    // false.
    close();
    return false;
}

bool ChatWindowFixture::find_children()
{
    // All eight lookups run before the result is formed, so each missing widget gets its warning,
    // not just the first.
    logged_in_label = child<QLabel>(window, "logged_in_label");
    contacts = child<ContactList>(window, "contact_list");
    view = child<QPlainTextEdit>(window, "history");
    status_label = child<QLabel>(window, "status_var");
    title_label = child<QLabel>(window, "chat_title_var");
    entry = child<QLineEdit>(window, "message_entry");
    send = child<QPushButton>(window, "send_button");
    timer = child<QTimer>(window, "refresh_job");
    return logged_in_label && contacts && view && status_label && title_label && entry && send &&
           timer;
}

bool ChatWindowFixture::open(const UserDirectory& directory, const QString& current)
{
    if (!build(directory, current))
        return false;
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowExposed(window);
}

void ChatWindowFixture::close()
{
    // The QPointer turns null with the deletion, so closing again, as the destructor does after a
    // test's own close(), does nothing.
    delete window.data();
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
    // visualItemRect() gives viewport coordinates, so the click must go to the viewport. Rows
    // count from 0, and `row` must exist.
    QTest::mouseClick(contacts->viewport(), Qt::LeftButton, {},
                      contacts->visualItemRect(contacts->item(row)).center());
}
