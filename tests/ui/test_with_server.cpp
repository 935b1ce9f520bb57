// SPDX-License-Identifier: MIT

// The client's own windows against the real chat server process: log in, send, and see both
// sides of the conversation.
#include "app/user_directory.h"
#include "protocol/chat_client.h"
#include "tests/support/dialog_watcher.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certificates.h"
#include "tests/support/top_level_windows.h"
#include "ui/chat_window.h"
#include "ui/login_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;

class TestWithServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void logs_in_sends_and_receives();
    void shows_the_server_refusing_a_password();
    void logs_in_and_polls_over_tls();

private:
    // Opens a login window on `directory` and logs in with these fields; nullptr when one of its
    // widgets is missing.
    static LoginWindow* log_in(const UserDirectory& directory, const QString& username,
                               const QString& password);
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
    delete_top_level_windows();
}

LoginWindow* TestWithServer::log_in(const UserDirectory& directory, const QString& username,
                                    const QString& password)
{
    auto* login = new LoginWindow(directory);
    login->show();
    auto* username_var = login->findChild<QLineEdit*>(u"username_var"_s);
    auto* password_var = login->findChild<QLineEdit*>(u"password_var"_s);
    auto* login_button = login->findChild<QPushButton*>(u"login_button"_s);
    if (!username_var || !password_var || !login_button)
        return nullptr;
    username_var->setText(username);
    password_var->setText(password);
    login_button->click();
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

    QVERIFY(log_in(users, tavi.username, tavi.password));
    QTRY_VERIFY(chat_window());

    ChatWindow* chat = chat_window();
    const auto* title = chat->findChild<QLabel*>(u"chat_title_var"_s);
    const auto* status = chat->findChild<QLabel*>(u"status_var"_s);
    auto* entry = chat->findChild<QLineEdit*>(u"message_entry"_s);
    const auto* history = chat->findChild<QPlainTextEdit*>(u"history"_s);
    QVERIFY(title);
    QVERIFY(status);
    QVERIFY(entry);
    QVERIFY(history);
    QCOMPARE(chat->windowTitle(), QStringLiteral("Murmelo - Tavi"));
    QCOMPARE(title->text(), QStringLiteral("Chat with Brom (@mosswren58)"));
    QCOMPARE(status->text(), QStringLiteral("Connected to 127.0.0.1:%1").arg(server->port()));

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

    DialogWatcher watcher;
    const QPointer<LoginWindow> login = log_in(stale, u"tolvane"_s, u"an-old-password"_s);
    QVERIFY(login);

    QCOMPARE(watcher.dialogs(),
             (DialogWatcher::Dialogs{{QMessageBox::Critical, u"Server unavailable"_s,
                                      u"Invalid username or password."_s}}));
    QCoreApplication::processEvents();
    QVERIFY(login);
    QVERIFY(!chat_window());
}

void TestWithServer::logs_in_and_polls_over_tls()
{
    const User tavi = users.value(QStringLiteral("tolvane"));
    const User brom = users.value(QStringLiteral("mosswren58"));
    const TestCertificates certificates;
    ServerProcess tls_server(users.values(), {u"--tls-cert"_s, certificates.path(u"server.pem"_s),
                                              u"--tls-key"_s, certificates.path(u"server.key"_s)});
    tls_server.use();
    SERVER_HOST = u"localhost"_s;
    SERVER_TLS = true;
    SERVER_TLS_CA = certificates.path(u"ca.pem"_s);
    const auto plain_again = qScopeGuard([this] {
        SERVER_TLS = false;
        SERVER_TLS_CA.clear();
        server->use();
    });

    post_message(brom.username, brom.password, tavi.username, u"Sealed, Tavi."_s);
    QVERIFY(log_in(users, tavi.username, tavi.password));
    QTRY_VERIFY(chat_window());
    ChatWindow* chat = chat_window();
    const auto* status = chat->findChild<QLabel*>(u"status_var"_s);
    auto* entry = chat->findChild<QLineEdit*>(u"message_entry"_s);
    const auto* history = chat->findChild<QPlainTextEdit*>(u"history"_s);
    QVERIFY(status);
    QVERIFY(entry);
    QVERIFY(history);
    QCOMPARE(status->text(), u"Connected to localhost:%1"_s.arg(tls_server.port()));
    QVERIFY2(history->toPlainText().endsWith(u"] Brom: Sealed, Tavi.\n"_s),
             qPrintable(history->toPlainText()));

    entry->setText(u"Sealed back."_s);
    QTest::keyClick(entry, Qt::Key_Return);
    post_message(brom.username, brom.password, tavi.username, u"Polled in."_s);
    QTRY_VERIFY_WITH_TIMEOUT(history->toPlainText().endsWith(u"] Brom: Polled in.\n"_s), 3000);
    QCOMPARE(history->toPlainText().count(u'\n'), 3);
    QCOMPARE(status->text(), u"Connected to localhost:%1"_s.arg(tls_server.port()));
}

QTEST_MAIN(TestWithServer)
#include "test_with_server.moc"
