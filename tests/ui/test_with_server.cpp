// SPDX-License-Identifier: MIT

// The client's own windows against the real chat server process: log in, send, and see both
// sides of the conversation.
#include "app/user_directory.h"
#include "protocol/chat_client.h"
#include "tests/support/server_process.h"
#include "tests/ui/dialog_watcher.h"
#include "ui/chat_window.h"
#include "ui/login_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <optional>

class TestWithServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void logs_in_sends_and_receives();
    void shows_the_server_refusing_a_password();

private:
    static LoginWindow* open_login(const UserDirectory& directory);
    static ChatWindow* chat_window();

    UserDirectory users;
    std::optional<ServerProcess> server;
};

void TestWithServer::initTestCase()
{
    users = read_user_directory(QStringLiteral(MURMELO_SOURCE_DIR "/config/users.json"));
    server.emplace(users.values());
    server->use();
}

void TestWithServer::cleanup()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<LoginWindow*>(widget) || qobject_cast<ChatWindow*>(widget))
            delete widget;
    }
}

LoginWindow* TestWithServer::open_login(const UserDirectory& directory)
{
    auto* login = new LoginWindow(directory);
    login->show();
    return login;
}

ChatWindow* TestWithServer::chat_window()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<ChatWindow*>(widget))
            return window;
    }
    return nullptr;
}

void TestWithServer::logs_in_sends_and_receives()
{
    const User tavi = users.value(QStringLiteral("tolvane"));
    const User brom = users.value(QStringLiteral("mosswren58"));

    QPointer<LoginWindow> login = open_login(users);
    login->findChild<QLineEdit*>("username_var")->setText(tavi.username);
    login->findChild<QLineEdit*>("password_var")->setText(tavi.password);
    login->findChild<QPushButton*>("login_button")->click();
    QTRY_VERIFY(chat_window());

    ChatWindow* chat = chat_window();
    QCOMPARE(chat->windowTitle(), QStringLiteral("Murmelo - Tavi"));
    QCOMPARE(chat->findChild<QLabel*>("chat_title_var")->text(),
             QStringLiteral("Chat with Brom (@mosswren58)"));
    QCOMPARE(chat->findChild<QLabel*>("status_var")->text(),
             QStringLiteral("Connected to 127.0.0.1:%1").arg(server->port()));

    auto* entry = chat->findChild<QLineEdit*>("message_entry");
    auto* history = chat->findChild<QPlainTextEdit*>("history");
    entry->setText(QStringLiteral("  Morning, Brom! \U0001F642 "));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(entry->text(), QString());
    QVERIFY2(history->toPlainText().contains(QStringLiteral("] Tavi: Morning, Brom! \U0001F642\n")),
             qPrintable(history->toPlainText()));

    // The other side answers from its own client; the poll brings it in.
    post_message(brom.username, brom.password, tavi.username, QStringLiteral("Morning, Tavi."));
    QTRY_VERIFY_WITH_TIMEOUT(
        history->toPlainText().endsWith(QStringLiteral("] Brom: Morning, Tavi.\n")), 3000);
    QCOMPARE(history->toPlainText().count(u'\n'), 2);

    // What the server stored, as Brom fetches it.
    const MessageRecords stored = fetch_messages(brom.username, brom.password, tavi.username);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[0].sender.text(), tavi.username);
    QCOMPARE(stored[0].recipient.text(), brom.username);
    QCOMPARE(stored[0].text.text(), QStringLiteral("Morning, Brom! \U0001F642"));
}

void TestWithServer::shows_the_server_refusing_a_password()
{
    // The client's directory and the server's accounts disagree: the local check passes and
    // the server's refusal is what the user sees.
    UserDirectory stale = users;
    stale[QStringLiteral("tolvane")].password = QStringLiteral("an-old-password");

    QPointer<LoginWindow> login = open_login(stale);
    login->findChild<QLineEdit*>("username_var")->setText(QStringLiteral("tolvane"));
    login->findChild<QLineEdit*>("password_var")->setText(QStringLiteral("an-old-password"));
    DialogWatcher watcher;
    login->findChild<QPushButton*>("login_button")->click();

    QCOMPARE(watcher.dialogs().size(), 1);
    QCOMPARE(watcher.dialogs().first().title, QStringLiteral("Server unavailable"));
    QCOMPARE(watcher.dialogs().first().text, QStringLiteral("Invalid username or password."));
    QVERIFY(login);
    QVERIFY(!chat_window());
}

QTEST_MAIN(TestWithServer)
#include "test_with_server.moc"
