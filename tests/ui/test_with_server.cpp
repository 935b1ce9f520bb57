// SPDX-License-Identifier: MIT

// The client's own windows against the real chat server process: log in, send, and see both
// sides of the conversation.
#include "app/settings.h"
#include "app/user_directory.h"
#include "protocol/chat_client.h"
#include "tests/support/demo_users.h"
#include "tests/support/dialog_watcher.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certificates.h"
#include "tests/support/top_level_windows.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"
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

#include <csignal>

using namespace Qt::StringLiterals;

// Runs the login and chat windows against a server process and checks both what they show and what
// the server has stored, while a second account talks to the server directly through the protocol
// client. The server started in initTestCase() knows the accounts of users.json; tests that need
// other accounts, a fresh history or TLS start one of their own and make it the current one. The
// server settings are global and the windows belong to no test, so both outlive a test function
// unless they are put back or deleted.
class TestWithServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void logs_in_sends_and_receives();
    void shows_the_server_refusing_a_password();
    void marks_a_message_from_a_contact_not_shown();
    void stores_a_send_retried_after_a_time_out_once();
    void logs_in_and_polls_over_tls();

private:
    // Opens a login window on `directory` and logs in with these fields; nullptr when one of its
    // widgets is missing.
    static LoginWindow* log_in(const UserDirectory& directory, const QString& username,
                               const QString& password);
    static ChatWindow* chat_window();

    UserDirectory users;
    // Optional because its accounts must be read first. It is started with the same directory the
    // login window checks against, so a login passes on both sides.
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
    // Also runs after a failed check. A chat window left over from one test would otherwise be
    // found by chat_window() in the next.
    delete_top_level_windows();
}

// The window has no owner here, so cleanup() deletes it if it still exists. The click handles the
// login before it returns, so a refusal has already shown its dialog by then.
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

// Searches the top-level widgets by type, because the login window hands out no pointer to the
// chat window it opens. The first match wins, which is enough as long as there is just one.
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
    // Lets events run until the chat window has appeared.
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
    // A plain connection shows and says no more than that.
    QVERIFY(!chat->findChild<QLabel*>(u"encryption_var"_s));
    QCOMPARE(status->accessibleDescription(), u"Status"_s);

    entry->setText(QStringLiteral("  Morning, Brom! \U0001F642 "));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(entry->text(), QString());
    // Sending includes the fetch that redraws the history, so the line is there without a wait.
    // The comparison starts after the time stamp, which differs from run to run.
    QVERIFY2(history->toPlainText().contains(QStringLiteral("] Tavi: Morning, Brom! \U0001F642\n")),
             qPrintable(history->toPlainText()));

    // The other side answers from its own client; the poll brings it in.
    post_message(server_endpoint(), brom.username, brom.password, tavi.username,
                 QStringLiteral("Morning, Tavi."));
    QTRY_VERIFY_WITH_TIMEOUT(
        history->toPlainText().endsWith(QStringLiteral("] Brom: Morning, Tavi.\n")), 3000);
    // Two messages make two lines, so the poll added the answer without repeating what was there.
    QCOMPARE(history->toPlainText().count(u'\n'), 2);

    // What the server stored, as Brom fetches it.
    const MessageRecords stored =
        fetch_messages(server_endpoint(), brom.username, brom.password, tavi.username);
    // Has to hold before the first record is read.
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
    // Changed in a copy, so the directory shared by the tests keeps the password that the server
    // knows.
    stale[QStringLiteral("tolvane")].password = QStringLiteral("an-old-password");

    DialogWatcher watcher;
    // Becomes null if the window is deleted, which is how the second check below can tell that the
    // login window outlived the refusal.
    const QPointer<LoginWindow> login = log_in(stale, u"tolvane"_s, u"an-old-password"_s);
    QVERIFY(login);

    QCOMPARE(watcher.dialogs(),
             (DialogWatcher::Dialogs{{QMessageBox::Critical, u"Server unavailable"_s,
                                      u"Invalid username or password."_s}}));
    // Runs what the click may have left pending, so the next two checks see the final state.
    QCoreApplication::processEvents();
    QVERIFY(login);
    QVERIFY(!chat_window());
}

// A chat window of Tavi's, with Brom and Ivo as contacts, against a server of their own, which
// speaks the extension of the protocol; nullptr when the window lacks a widget.
struct ThreeAccounts
{
    // The members are built in the order of their declaration, so the directory is filled before
    // the server takes its accounts from it. The server has to be in use before the window is
    // made, because the window connects to whatever the global settings name.
    ThreeAccounts()
        : users(demo::directory({demo::TAVI, demo::BROM, demo::IVO}))
        , server(users.values())
    {
        server.use();
        window = new ChatWindow(users, demo::TAVI);
        window->show();
    }
    // Runs before the members are destroyed, so the window goes while its server is still there.
    // If the window is already gone the pointer is null and delete does nothing.
    ~ThreeAccounts() { delete window.data(); }

    UserDirectory users;
    ServerProcess server;
    QPointer<ChatWindow> window;
};

// Ivo writes while another conversation is shown. The poll has to announce the message in the list
// and in the title without mixing it into the open history.
void TestWithServer::marks_a_message_from_a_contact_not_shown()
{
    ThreeAccounts three;
    auto* contacts = three.window->findChild<ContactList*>(u"contact_list"_s);
    const auto* history = three.window->findChild<QPlainTextEdit*>(u"history"_s);
    QVERIFY2(contacts && history, "the chat window lacks contact_list or history");
    // Makes sure that row 1 is Ivo's, since everything below reaches him by that number.
    QCOMPARE(contacts->item(1)->text(), u"Ivo (@quillfen)"_s);
    // The window polls with a cursor once its first reply came.
    QTest::qWait(1500);

    post_message(server_endpoint(), demo::IVO.username, demo::IVO.password, demo::TAVI.username,
                 u"Psst, Tavi."_s);
    QTRY_COMPARE_WITH_TIMEOUT(contacts->item(1)->text(), u"Ivo (@quillfen) (1)"_s, 5000);
    QVERIFY(contacts->item(1)->font().bold());
    QCOMPARE(three.window->windowTitle(), u"(1) Murmelo - Tavi"_s);
    // The mark says that something came, but the text itself must not appear yet.
    QVERIFY(!history->toPlainText().contains(u"Psst"_s));

    // Selecting Ivo shows the message and clears the mark.
    QTest::mouseClick(contacts->viewport(), Qt::LeftButton, {},
                      contacts->visualItemRect(contacts->item(1)).center());
    // Checked without a wait, so selecting a contact has to load the conversation at once and not
    // leave it to the next poll.
    QVERIFY(history->toPlainText().endsWith(u"] Ivo: Psst, Tavi.\n"_s));
    QCOMPARE(contacts->item(1)->text(), u"Ivo (@quillfen)"_s);
    QCOMPARE(three.window->windowTitle(), u"Murmelo - Tavi"_s);
}

// Freezes the server so that the client gives up on a send that may already be waiting in the
// server's socket. Sending it again must not store the message a second time.
void TestWithServer::stores_a_send_retried_after_a_time_out_once()
{
    ThreeAccounts three;
    auto* entry = three.window->findChild<QLineEdit*>(u"message_entry"_s);
    QVERIFY2(entry, "the chat window lacks message_entry");
    // Leaves time for the window's first exchange with the server before that is frozen.
    QTest::qWait(1500);

    // The server stops past the client's 5 seconds while the send is under way.
    DialogWatcher watcher;
    entry->setText(u"Are we still on for tonight?"_s);
    // The process is halted but its listening socket remains, so the client is not refused and
    // waits for a reply that does not come.
    QCOMPARE(::kill(pid_t(three.server.process_id()), SIGSTOP), 0);
    QTest::keyClick(entry, Qt::Key_Return);
    // The key press returned only after the time-out and the dialog. The server now wakes up and
    // may still handle the request that the client has given up.
    QCOMPARE(::kill(pid_t(three.server.process_id()), SIGCONT), 0);
    QCOMPARE(watcher.dialogs().size(), 1);
    QCOMPARE(watcher.dialogs().first().title, u"Send failed"_s);
    QVERIFY2(watcher.dialogs().first().text.endsWith(u": timed out"_s),
             qPrintable(watcher.dialogs().first().text));
    QCOMPARE(entry->text(), u"Are we still on for tonight?"_s);

    // The user sends again: whether or not the first send was stored, the message is there once.
    QTest::keyClick(entry, Qt::Key_Return);
    // Still the one dialog of the first attempt, so the second send went through.
    QCOMPARE(watcher.dialogs().size(), 1);
    QCOMPARE(entry->text(), QString());
    const MessageRecords stored = fetch_messages(server_endpoint(), demo::BROM.username,
                                                 demo::BROM.password, demo::TAVI.username);
    // Holds in both cases: either the first send was stored and the second recognised as the same
    // message, or only the second was stored.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().text.text(), u"Are we still on for tonight?"_s);
}

// Takes the whole path of login, first fetch, send and poll over an encrypted connection, then
// stops the server to see the mark disappear.
void TestWithServer::logs_in_and_polls_over_tls()
{
    const User tavi = users.value(QStringLiteral("tolvane"));
    const User brom = users.value(QStringLiteral("mosswren58"));
    const TestCertificates certificates;
    // A server of its own starts without messages, which the line count further down relies on.
    ServerProcess tls_server(users.values(), {u"--tls-cert"_s, certificates.path(u"server.pem"_s),
                                              u"--tls-key"_s, certificates.path(u"server.key"_s)});
    tls_server.use();
    SERVER_HOST = u"localhost"_s;
    SERVER_TLS = true;
    SERVER_TLS_CA = certificates.path(u"ca.pem"_s);
    // A failed check returns from the function, and the guard puts the plain settings back then
    // too. Without it, a test that ran afterwards would try to speak TLS to the plain server.
    const auto plain_again = qScopeGuard([this] {
        SERVER_TLS = false;
        SERVER_TLS_CA.clear();
        server->use();
    });

    // Stored before the login, so the window's first fetch already has a line to show.
    post_message(server_endpoint(), brom.username, brom.password, tavi.username,
                 u"Sealed, Tavi."_s);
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
    // The encryption shows beside the line, and a screen reader hears it with the line.
    const auto* mark = chat->findChild<QLabel*>(u"encryption_var"_s);
    QVERIFY(mark);
    QVERIFY(mark->isVisible());
    QCOMPARE(mark->text(), u"Encrypted (TLS)"_s);
    QCOMPARE(status->accessibleDescription(), u"Status, encrypted with TLS"_s);
    QVERIFY2(history->toPlainText().endsWith(u"] Brom: Sealed, Tavi.\n"_s),
             qPrintable(history->toPlainText()));

    entry->setText(u"Sealed back."_s);
    QTest::keyClick(entry, Qt::Key_Return);
    // Comes after Tavi's own message, so it can be the last line only once a poll has brought it
    // in.
    post_message(server_endpoint(), brom.username, brom.password, tavi.username, u"Polled in."_s);
    QTRY_VERIFY_WITH_TIMEOUT(history->toPlainText().endsWith(u"] Brom: Polled in.\n"_s), 3000);
    // One line each for "Sealed, Tavi.", "Sealed back." and "Polled in."
    QCOMPARE(history->toPlainText().count(u'\n'), 3);
    QCOMPARE(status->text(), u"Connected to localhost:%1"_s.arg(tls_server.port()));

    // Without a connection there is nothing encrypted to show.
    tls_server.stop();
    // Waits for a poll to fail. Any text other than the connected one will do, as the wording
    // depends on the error.
    QTRY_VERIFY_WITH_TIMEOUT(
        status->text() != u"Connected to localhost:%1"_s.arg(tls_server.port()), 5000);
    // The label is expected to be hidden and not deleted, so the pointer found earlier is used
    // again.
    QVERIFY(!mark->isVisible());
}

QTEST_MAIN(TestWithServer)
#include "test_with_server.moc"
