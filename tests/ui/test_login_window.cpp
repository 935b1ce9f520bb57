// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "tests/support/chat_store.h"
#include "tests/support/fake_chat_server.h"
#include "tests/ui/dialog_watcher.h"
#include "ui/chat_window.h"
#include "ui/login_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <optional>

using namespace std::chrono_literals;

namespace {

const UserDirectory USERS = {
    {QStringLiteral("tolvane"),
     {QStringLiteral("tolvane"), QStringLiteral("harbor-tide-9052"), QStringLiteral("Tavi")}},
    {QStringLiteral("mosswren58"),
     {QStringLiteral("mosswren58"), QStringLiteral("lantern-moss-4417"), QStringLiteral("Brom")}},
    // Stored with blanks around it: since only the typed password is trimmed, never matched.
    {QStringLiteral("padded"),
     {QStringLiteral("padded"), QStringLiteral(" secret "), QStringLiteral("Pad")}},
};

ChatWindow* chat_window()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<ChatWindow*>(widget))
            return window;
    }
    return nullptr;
}

} // namespace

class TestLoginWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lays_out_the_window();
    void refuses_without_asking_the_server_data();
    void refuses_without_asking_the_server();
    void logs_in_with_trimmed_fields_data();
    void logs_in_with_trimmed_fields();
    void reports_the_server_unavailable_data();
    void reports_the_server_unavailable();
    void pings_again_after_the_server_comes_back();
    void return_anywhere_logs_in_data();
    void return_anywhere_logs_in();
    void closing_destroys_the_window();

private:
    QLineEdit* field(const char* name) { return login->findChild<QLineEdit*>(name); }
    void type(const QString& username, const QString& password);

    ChatStore store;
    std::optional<FakeChatServer> server;
    QPointer<LoginWindow> login;
};

void TestLoginWindow::init()
{
    server.emplace(store.handler());
    server->use();
    login = new LoginWindow(USERS);
    login->show();
    QVERIFY(QTest::qWaitForWindowExposed(login));
}

void TestLoginWindow::cleanup()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<LoginWindow*>(widget) || qobject_cast<ChatWindow*>(widget))
            delete widget;
    }
    server.reset();
}

void TestLoginWindow::type(const QString& username, const QString& password)
{
    field("username_var")->setText(username);
    field("password_var")->setText(password);
}

void TestLoginWindow::lays_out_the_window()
{
    QCOMPARE(login->windowTitle(), QStringLiteral("Murmelo Login"));
    QCOMPARE(login->size(), QSize(360, 180));
    QCOMPARE(login->minimumSize(), QSize(360, 180));
    QCOMPARE(login->maximumSize(), QSize(360, 180));
    QCOMPARE(login->findChild<QLabel*>("username_label")->text(), QStringLiteral("Username"));
    QCOMPARE(login->findChild<QLabel*>("password_label")->text(), QStringLiteral("Password"));
    auto* button = login->findChild<QPushButton*>("login_button");
    QCOMPARE(button->text(), QStringLiteral("Login"));

    // The fields share the width the labels leave; the button spans both columns.
    QLineEdit* username = field("username_var");
    QLineEdit* password = field("password_var");
    QCOMPARE(username->geometry().left(), password->geometry().left());
    QCOMPARE(username->geometry().right(), 360 - 16 - 1);
    QCOMPARE(button->geometry().left(), 16);
    QCOMPARE(button->geometry().right(), 360 - 16 - 1);
    QCOMPARE(password->geometry().top() - username->geometry().bottom() - 1, 10);
    QCOMPARE(button->geometry().top() - password->geometry().bottom() - 1, 16);

    QCOMPARE(login->focusWidget(), username);

    QTest::keyClicks(password, QStringLiteral("a b"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->displayText(), QStringLiteral("***"));
}

void TestLoginWindow::refuses_without_asking_the_server_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("unknown user") << "nobody"
                                  << "harbor-tide-9052";
    QTest::newRow("wrong password") << "tolvane"
                                    << "lantern-moss-4417";
    QTest::newRow("password differing in case") << "tolvane"
                                                << "Harbor-Tide-9052";
    QTest::newRow("username differing in case") << "Tolvane"
                                                << "harbor-tide-9052";
    QTest::newRow("stored password with blanks, typed as stored") << "padded"
                                                                  << " secret ";
    QTest::newRow("stored password with blanks, typed without") << "padded"
                                                                << "secret";
    QTest::newRow("blank inside the username") << "tol vane"
                                               << "harbor-tide-9052";
    QTest::newRow("empty fields") << ""
                                  << "";
}

void TestLoginWindow::refuses_without_asking_the_server()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    type(username, password);

    DialogWatcher watcher;
    login->findChild<QPushButton*>("login_button")->click();

    QCOMPARE(watcher.dialogs().size(), 1);
    const DialogWatcher::Dialog& dialog = watcher.dialogs().first();
    QCOMPARE(dialog.icon, QMessageBox::Critical);
    QCOMPARE(dialog.title, QStringLiteral("Login failed"));
    QCOMPARE(dialog.text, QStringLiteral("Invalid username or password."));
    QVERIFY(server->requests().isEmpty());

    QCoreApplication::processEvents();
    QVERIFY(login);
    QVERIFY(login->isVisible());
    QCOMPARE(field("username_var")->text(), username);
    QCOMPARE(field("password_var")->text(), password);
    QVERIFY(!chat_window());
}

void TestLoginWindow::logs_in_with_trimmed_fields_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("as stored") << "tolvane"
                               << "harbor-tide-9052";
    QTest::newRow("blanks around the username") << "  tolvane "
                                                << "harbor-tide-9052";
    QTest::newRow("blanks around the password") << "tolvane"
                                                << " harbor-tide-9052  ";
    QTest::newRow("tabs, line feeds and wide spaces")
        << "\ttolvane\n"
        << QStringLiteral("\u3000harbor-tide-9052\u00a0\u2029");
}

void TestLoginWindow::logs_in_with_trimmed_fields()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    type(username, password);

    // The server's thread sees the UI thread blocked in the exchange, so it can read what the
    // window shows meanwhile.
    std::atomic<bool> login_gone{false};
    std::atomic<bool> gone_before_fetch{false};
    std::atomic<int> cursor_during_ping{-1};
    connect(login, &QObject::destroyed, this, [&] { login_gone = true; });
    server->set_handler([&, base = store.handler()](const QByteArray& request) {
        const QString action = ChatStore::action_of(request);
        if (action == u"ping") {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            cursor_during_ping = cursor ? cursor->shape() : -2;
        }
        if (action == u"fetch")
            gone_before_fetch = login_gone.load();
        return base(request);
    });

    DialogWatcher watcher;
    login->findChild<QPushButton*>("login_button")->click();
    QTRY_VERIFY(chat_window());

    QVERIFY(watcher.dialogs().isEmpty());
    QVERIFY(!login);
    QVERIFY(gone_before_fetch);
    QCOMPARE(cursor_during_ping.load(), int(Qt::WaitCursor));
    QVERIFY(!QGuiApplication::overrideCursor());

    const QList<QByteArray> requests = server->requests();
    QVERIFY(requests.size() >= 2);
    QCOMPARE(
        requests.at(0),
        QByteArray(R"({"action": "ping", "username": "tolvane", "password": "harbor-tide-9052"})"));
    QCOMPARE(ChatStore::action_of(requests.at(1)), QStringLiteral("fetch"));

    ChatWindow* chat = chat_window();
    QCOMPARE(chat->windowTitle(), QStringLiteral("Murmelo - Tavi"));
    QVERIFY(chat->isVisible());
}

void TestLoginWindow::reports_the_server_unavailable_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    QTest::newRow("refusal with a text")
        << QByteArray("{\"ok\": false, \"error\": \"Account <b>suspended</b>.\"}\n")
        << "Account <b>suspended</b>.";
    QTest::newRow("refusal without a text")
        << QByteArray("{\"ok\": 0}\n") << "The chat server returned an error.";
    QTest::newRow("empty reply") << QByteArray("\n")
                                 << "The chat server returned an empty response.";
    QTest::newRow("not JSON") << QByteArray("pong\n") << "The chat server returned invalid JSON.";
}

void TestLoginWindow::reports_the_server_unavailable()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    store.set_reply(QStringLiteral("ping"), FakeChatServer::Reply{reply});
    type(QStringLiteral(" mosswren58"), QStringLiteral("lantern-moss-4417"));

    DialogWatcher watcher;
    login->findChild<QPushButton*>("login_button")->click();
    store.set_reply(QStringLiteral("ping"), std::nullopt);

    QCOMPARE(watcher.dialogs().size(), 1);
    const DialogWatcher::Dialog& dialog = watcher.dialogs().first();
    QCOMPARE(dialog.icon, QMessageBox::Critical);
    QCOMPARE(dialog.title, QStringLiteral("Server unavailable"));
    QCOMPARE(dialog.text, text);
    QCOMPARE(dialog.format, Qt::PlainText);
    QCOMPARE(
        server->requests(),
        QList<QByteArray>{
            R"({"action": "ping", "username": "mosswren58", "password": "lantern-moss-4417"})"});

    QCoreApplication::processEvents();
    QVERIFY(login && login->isVisible());
    QCOMPARE(field("username_var")->text(), QStringLiteral(" mosswren58"));
    QCOMPARE(field("password_var")->text(), QStringLiteral("lantern-moss-4417"));
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(!chat_window());
}

void TestLoginWindow::pings_again_after_the_server_comes_back()
{
    const quint16 unused = FakeChatServer::unused_port();
    SERVER_PORT = unused;
    type(QStringLiteral("tolvane"), QStringLiteral("harbor-tide-9052"));
    auto* button = login->findChild<QPushButton*>("login_button");

    {
        DialogWatcher watcher;
        button->click();
        QCOMPARE(watcher.dialogs().size(), 1);
        QCOMPARE(watcher.dialogs().first().title, QStringLiteral("Server unavailable"));
        QCOMPARE(
            watcher.dialogs().first().text,
            QStringLiteral("Could not connect to 127.0.0.1:%1: Connection refused").arg(unused));
    }
    QCOMPARE(field("password_var")->text(), QStringLiteral("harbor-tide-9052"));

    server->use();
    DialogWatcher watcher;
    button->click();
    QTRY_VERIFY(chat_window());
    QVERIFY(watcher.dialogs().isEmpty());
    QCOMPARE(ChatStore::count(server->requests(), QStringLiteral("ping")), 1);
}

void TestLoginWindow::return_anywhere_logs_in_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    for (const char* widget : {"username_var", "password_var", "login_button"}) {
        QTest::addRow("Return on %s", widget)
            << widget << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::addRow("keypad Enter on %s", widget)
            << widget << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }
}

void TestLoginWindow::return_anywhere_logs_in()
{
    QFETCH(QString, widget);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    type(QStringLiteral("tolvane"), QStringLiteral("wrong"));
    auto* target = login->findChild<QWidget*>(widget);
    target->setFocus();
    QApplication::setActiveWindow(login);

    {
        // Wrong credentials: the dialog shows that the key ran the login.
        DialogWatcher watcher;
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(watcher.dialogs().size(), 1);
        QCOMPARE(watcher.dialogs().first().title, QStringLiteral("Login failed"));
    }

    field("password_var")->setText(QStringLiteral("harbor-tide-9052"));
    QApplication::setActiveWindow(login);
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(chat_window());
    QCOMPARE(ChatStore::count(server->requests(), QStringLiteral("ping")), 1);
}

void TestLoginWindow::closing_destroys_the_window()
{
    QVERIFY(login->close());
    QTRY_VERIFY(!login);
    QVERIFY(server->requests().isEmpty());
    QVERIFY(!chat_window());
}

QTEST_MAIN(TestLoginWindow)
#include "test_login_window.moc"
