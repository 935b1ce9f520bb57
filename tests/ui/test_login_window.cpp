// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "common/password_hash.h"
#include "tests/support/chat_store.h"
#include "tests/support/demo_users.h"
#include "tests/support/dialog_watcher.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/top_level_windows.h"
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
using namespace Qt::StringLiterals;

namespace {

// An account of a directory that holds only its password's hash.
const QString HASHED_PASSWORD = u"heather-gate-3310"_s;

// The directory is built on the first call and shared by every test after that. It holds both
// kinds of account: entries with a plain password, and one, vesk, with a hash alone.
const UserDirectory& users()
{
    static const UserDirectory directory = [] {
        UserDirectory users = demo::directory({
            demo::TAVI,
            demo::BROM,
            // Stored with blanks around it: since only the typed password is trimmed, never
            // matched.
            {u"padded"_s, u" secret "_s, u"Pad"_s},
        });
        // libsodium has to be initialised before the hash below is made.
        initialise_sodium();
        // The plain password is left empty, so a login as vesk can succeed only through the hash.
        const User hashed{
            u"vesk"_s, {}, u"Vesk"_s, hash_password(HASHED_PASSWORD.toUtf8(), HashCost::Minimum)};
        users.insert(hashed.username, hashed);
        return users;
    }();
    return directory;
}

// The request line of a ping, as the server receives it.
QByteArray ping_line(const User& user)
{
    // The tests compare this byte for byte, so the order of the keys and the blank after each
    // colon matter. Both values go in with a single arg() call, so a "%2" inside a username would
    // not be replaced in turn. Nothing is escaped for JSON: this fits only users without quotes or
    // backslashes in these fields.
    return uR"({"action": "ping", "username": "%1", "password": "%2"})"_s
        .arg(user.username, user.password)
        .toUtf8();
}

// FAILED and INVALID belong to a login refused from the directory alone, UNAVAILABLE to one whose
// ping went wrong. The dialogs are compared with these texts exactly.
const QString FAILED = u"Login failed"_s;
const QString INVALID = u"Invalid username or password."_s;
const QString UNAVAILABLE = u"Server unavailable"_s;

// Finds the chat window among the application's top-level widgets, shown or not, and gives null
// when there is none. After a login that should succeed it has to be polled with QTRY_VERIFY,
// since the window may appear only once events are processed.
ChatWindow* chat_window()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<ChatWindow*>(widget))
            return window;
    }
    return nullptr;
}

} // namespace

// Each test, and each row of a test with data, gets its own server and login window from init()
// and loses them in cleanup(). A slot whose name ends in _data supplies the rows for the slot
// named without it.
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
    void logs_in_against_a_hashed_password();
    void reports_the_server_unavailable_data();
    void reports_the_server_unavailable();
    void pings_again_after_the_server_comes_back();
    void return_anywhere_logs_in_data();
    void return_anywhere_logs_in();
    void closing_destroys_the_window();
    void alt_keys_reach_the_fields_data();
    void alt_keys_reach_the_fields();

private:
    void type(const QString& username, const QString& password);

    // Unlike the server and the window, the store lasts for the whole run, so a reply set in one
    // test must be withdrawn before the next. It is declared before the server, and so outlives
    // it.
    ChatStore store;
    std::optional<FakeChatServer> server;
    // Becomes null when the window is destroyed, which is how the tests notice that it has gone.
    QPointer<LoginWindow> login;
    // These three belong to the login window and dangle once it is destroyed. After a successful
    // login they must not be touched.
    QLineEdit* username_var = nullptr;
    QLineEdit* password_var = nullptr;
    QPushButton* login_button = nullptr;
};

// Runs before every test and every data row. A check that fails here keeps the test itself from
// running, so the tests can use the three widgets without checking them again.
void TestLoginWindow::init()
{
    server.emplace(store.handler());
    server->use();
    login = new LoginWindow(users());
    username_var = login->findChild<QLineEdit*>(u"username_var"_s);
    password_var = login->findChild<QLineEdit*>(u"password_var"_s);
    login_button = login->findChild<QPushButton*>(u"login_button"_s);
    QVERIFY(username_var);
    QVERIFY(password_var);
    QVERIFY(login_button);
    login->show();
    // Geometry and focus are dependable only once the window is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(login));
}

void TestLoginWindow::cleanup()
{
    // A row that logged in leaves a chat window behind, and chat_window() would find it in the
    // next test. The windows go before the server, so none is left to talk to a server that has
    // gone.
    delete_top_level_windows();
    server.reset();
}

// Replaces the whole text of both fields without key events, so the focus stays where it was.
void TestLoginWindow::type(const QString& username, const QString& password)
{
    username_var->setText(username);
    password_var->setText(password);
}

void TestLoginWindow::lays_out_the_window()
{
    QCOMPARE(login->windowTitle(), QStringLiteral("Murmelo Login"));
    QCOMPARE(login->size(), QSize(360, 180));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(login->minimumSize(), QSize(360, 180));
    QCOMPARE(login->maximumSize(), QSize(360, 180));
    const auto* username_label = login->findChild<QLabel*>(u"username_label"_s);
    const auto* password_label = login->findChild<QLabel*>(u"password_label"_s);
    QVERIFY(username_label);
    QVERIFY(password_label);
    QCOMPARE(username_label->text(), QStringLiteral("Username"));
    QCOMPARE(password_label->text(), QStringLiteral("Password"));
    QPushButton* button = login_button;
    QCOMPARE(button->text(), QStringLiteral("Login"));

    // The fields share the width the labels leave; the button spans both columns.
    QLineEdit* username = username_var;
    QLineEdit* password = password_var;
    QCOMPARE(username->geometry().left(), password->geometry().left());
    // No space between the label column and the field column.
    const int label_column =
        std::max(username_label->sizeHint().width(), password_label->sizeHint().width());
    // 16 is the left margin. With labels at most 60 wide, both fields would start at x = 76.
    QCOMPARE(username->geometry().left(), 16 + label_column);
    // QRect::right() is the last column inside the rectangle, not the one after it: a width of 360
    // less a margin of 16 ends at 343.
    QCOMPARE(username->geometry().right(), 360 - 16 - 1);
    QCOMPARE(button->geometry().left(), 16);
    QCOMPARE(button->geometry().right(), 360 - 16 - 1);
    // bottom() is the last row inside as well, hence the 1 taken off. A field ending at row 50 and
    // the next starting at row 61 have 10 free rows between them.
    QCOMPARE(password->geometry().top() - username->geometry().bottom() - 1, 10);
    QCOMPARE(button->geometry().top() - password->geometry().bottom() - 1, 16);

    QCOMPARE(login->focusWidget(), username);

    // The blank is masked like any other character: three keys give three asterisks.
    QTest::keyClicks(password, QStringLiteral("a b"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->displayText(), QStringLiteral("***"));
}

void TestLoginWindow::refuses_without_asking_the_server_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    const QString password = demo::TAVI.password;
    QTest::newRow("unknown user") << "nobody" << password;
    QTest::newRow("wrong password") << "tolvane" << demo::BROM.password;
    // This row differs from the stored password only as long as that one contains a lower-case
    // letter.
    QTest::newRow("password differing in case") << "tolvane" << password.toUpper();
    QTest::newRow("username differing in case") << "Tolvane" << password;
    // Trimming turns both this and the next row into "secret", six characters, while the stored
    // password has eight.
    QTest::newRow("stored password with blanks, typed as stored") << "padded"
                                                                  << " secret ";
    QTest::newRow("stored password with blanks, typed without") << "padded"
                                                                << "secret";
    QTest::newRow("blank inside the username") << "tol vane" << password;
    QTest::newRow("empty fields") << ""
                                  << "";
    QTest::newRow("hashed password, wrong") << "vesk" << password;
    // The hash must not work as a password: typed in, it has to be treated as any other wrong one.
    QTest::newRow("hashed password, the hash typed")
        << "vesk" << QString::fromLatin1(users().value(u"vesk"_s).password_hash);
    // The stored plain password of vesk is empty too, so merely comparing the two would let this
    // row in.
    QTest::newRow("hashed password, empty") << "vesk"
                                            << "";
}

void TestLoginWindow::refuses_without_asking_the_server()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    type(username, password);

    // The watcher has to exist before the click, because the dialogs are compared straight after
    // it, with no waiting in between.
    DialogWatcher watcher;
    login_button->click();

    QCOMPARE(watcher.dialogs(), (DialogWatcher::Dialogs{{QMessageBox::Critical, FAILED, INVALID}}));
    // The refusal comes from the directory alone: not even a ping is sent.
    QVERIFY(server->requests().isEmpty());

    // Gives anything the click may have queued a chance to run, so that a window closing or
    // opening late is caught by the checks below.
    QCoreApplication::processEvents();
    QVERIFY(login);
    QVERIFY(login->isVisible());
    QCOMPARE(username_var->text(), username);
    QCOMPARE(password_var->text(), password);
    QVERIFY(!chat_window());
}

void TestLoginWindow::logs_in_with_trimmed_fields_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    const QString password = demo::TAVI.password;
    QTest::newRow("as stored") << "tolvane" << password;
    QTest::newRow("blanks around the username") << "  tolvane " << password;
    QTest::newRow("blanks around the password") << "tolvane" << u' ' + password + u"  "_s;
    // U+3000, U+00A0 and U+2029 all count as spaces to QChar::isSpace(), just as the tab and the
    // line feed do.
    QTest::newRow("tabs, line feeds and wide spaces") << "\ttolvane\n"
                                                      << u"\u3000"_s + password + u"\u00a0\u2029"_s;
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
    // -1 means that no ping arrived, -2 that one arrived while no override cursor was set, so a
    // failed comparison tells the two apart.
    std::atomic<int> cursor_during_ping{-1};
    connect(login, &QObject::destroyed, this, [&] { login_gone = true; });
    // Wraps the store's own handler: the request is looked at first and then answered as usual.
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
    login_button->click();
    QTRY_VERIFY(chat_window());

    QVERIFY(watcher.dialogs().isEmpty());
    // From here on the field and button pointers are dangling, so only the chat window is
    // examined.
    QVERIFY(!login);
    QVERIFY(gone_before_fetch);
    QCOMPARE(cursor_during_ping.load(), int(Qt::WaitCursor));
    QVERIFY(!QGuiApplication::overrideCursor());

    const QList<QByteArray> requests = server->requests();
    // At least two, not exactly two: the chat window may have fetched again by now.
    QVERIFY(requests.size() >= 2);
    QCOMPARE(requests.at(0), ping_line(demo::TAVI));
    QCOMPARE(ChatStore::action_of(requests.at(1)), QStringLiteral("fetch"));

    ChatWindow* chat = chat_window();
    QCOMPARE(chat->windowTitle(), QStringLiteral("Murmelo - Tavi"));
    QVERIFY(chat->isVisible());
}

void TestLoginWindow::logs_in_against_a_hashed_password()
{
    type(u" vesk"_s, HASHED_PASSWORD + u' ');

    DialogWatcher watcher;
    login_button->click();
    QTRY_VERIFY(chat_window());

    QVERIFY(watcher.dialogs().isEmpty());
    // Every request carries the password as typed, which the directory does not hold.
    const QList<QByteArray> requests = server->requests();
    QVERIFY(requests.size() >= 2);
    QCOMPARE(requests.at(0), ping_line({u"vesk"_s, HASHED_PASSWORD, u"Vesk"_s}));
    // Spells out HASHED_PASSWORD, so the two have to be changed together.
    QVERIFY(requests.at(1).contains(R"("password": "heather-gate-3310")"));
    QCOMPARE(chat_window()->windowTitle(), QStringLiteral("Murmelo - Vesk"));
}

void TestLoginWindow::reports_the_server_unavailable_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    QTest::newRow("refusal with a text")
        << QByteArray("{\"ok\": false, \"error\": \"Account <b>suspended</b>.\"}\n")
        << "Account <b>suspended</b>.";
    // An "ok" of 0 rather than false still counts as a refusal, and a general text stands in for
    // the missing one.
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
    type(u" mosswren58"_s, demo::BROM.password);

    DialogWatcher watcher;
    login_button->click();
    // Withdrawn before the first comparison, since a failing one returns at once and would leave
    // the reply in the shared store for later tests.
    store.set_reply(QStringLiteral("ping"), std::nullopt);

    QCOMPARE(watcher.dialogs(),
             (DialogWatcher::Dialogs{{QMessageBox::Critical, UNAVAILABLE, text}}));
    // Exactly one request: the failed ping is neither repeated nor followed by a fetch.
    QCOMPARE(server->requests(), QList<QByteArray>{ping_line(demo::BROM)});

    QCoreApplication::processEvents();
    QVERIFY(login && login->isVisible());
    QCOMPARE(username_var->text(), u" mosswren58"_s);
    QCOMPARE(password_var->text(), demo::BROM.password);
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(!chat_window());
}

void TestLoginWindow::pings_again_after_the_server_comes_back()
{
    const quint16 unused = FakeChatServer::unused_port();
    // The client now connects to a port where nothing listens, until server->use() below points it
    // back at the fake server.
    SERVER_PORT = unused;
    type(demo::TAVI.username, demo::TAVI.password);

    {
        DialogWatcher watcher;
        login_button->click();
        const QString refused =
            u"Could not connect to 127.0.0.1:%1: Connection refused"_s.arg(unused);
        QCOMPARE(watcher.dialogs(),
                 (DialogWatcher::Dialogs{{QMessageBox::Critical, UNAVAILABLE, refused}}));
    }
    QCOMPARE(password_var->text(), demo::TAVI.password);

    server->use();
    DialogWatcher watcher;
    login_button->click();
    QTRY_VERIFY(chat_window());
    QVERIFY(watcher.dialogs().isEmpty());
    // The first attempt never reached this server, so the one ping counted comes from the second
    // click.
    QCOMPARE(ChatStore::count(server->requests(), QStringLiteral("ping")), 1);
}

void TestLoginWindow::return_anywhere_logs_in_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // Three widgets with two keys each make six rows. Enter carries the keypad modifier, as it
    // does when pressed on a real keypad.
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
    QVERIFY2(target, qPrintable(widget));
    target->setFocus();
    QApplication::setActiveWindow(login);

    {
        // Wrong credentials: the dialog shows that the key ran the login.
        DialogWatcher watcher;
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(watcher.dialogs(),
                 (DialogWatcher::Dialogs{{QMessageBox::Critical, FAILED, INVALID}}));
    }

    password_var->setText(demo::TAVI.password);
    // The dialog may have taken the activation and the focus with it, so both are set again before
    // the second key.
    QApplication::setActiveWindow(login);
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(chat_window());
    // The wrong credentials were refused without a ping, so one ping in all means that the key ran
    // the login once, not once for the field and again for the button.
    QCOMPARE(ChatStore::count(server->requests(), QStringLiteral("ping")), 1);
}

void TestLoginWindow::closing_destroys_the_window()
{
    QVERIFY(login->close());
    // close() returns before the window is deleted, so the deletion has to be waited for while
    // events are processed.
    QTRY_VERIFY(!login);
    QVERIFY(server->requests().isEmpty());
    QVERIFY(!chat_window());
}

void TestLoginWindow::alt_keys_reach_the_fields_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("to");
    QTest::newRow("Alt+P from the username")
        << u"username_var"_s << int(Qt::Key_P) << u"password_var"_s;
    QTest::newRow("Alt+U from the password")
        << u"password_var"_s << int(Qt::Key_U) << u"username_var"_s;
    QTest::newRow("Alt+U from the button")
        << u"login_button"_s << int(Qt::Key_U) << u"username_var"_s;
    QTest::newRow("Alt+P from the button")
        << u"login_button"_s << int(Qt::Key_P) << u"password_var"_s;
}

void TestLoginWindow::alt_keys_reach_the_fields()
{
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(QString, to);
    type(u"tolvane"_s, u"typed"_s);
    auto* start = login->findChild<QWidget*>(from);
    auto* target = login->findChild<QWidget*>(to);
    QVERIFY2(start && target, qPrintable(from + u" or "_s + to + u" missing"_s));
    QApplication::setActiveWindow(login);
    start->setFocus();
    // Without the focus settled on the starting widget, the later check could pass without the key
    // having moved anything.
    QTRY_VERIFY(start->hasFocus());

    QTest::keyClick(start, Qt::Key(key), Qt::AltModifier);
    QTRY_VERIFY2(target->hasFocus(), qPrintable(to + u" has no focus"_s));
    // The key moves the focus and nothing else: no letter typed, no login, the labels as
    // they were.
    QCOMPARE(username_var->text(), u"tolvane"_s);
    // A letter that slipped through would show here, for instance as "typedp" after Alt+P.
    QCOMPARE(password_var->text(), u"typed"_s);
    QVERIFY(!chat_window());
    for (const auto& [name, text] : {std::pair{u"username_label"_s, u"Username"_s},
                                     std::pair{u"password_label"_s, u"Password"_s}}) {
        const auto* label = login->findChild<QLabel*>(name);
        QVERIFY2(label, qPrintable(name));
        // QLabel::text() includes the ampersand of a mnemonic, so this also shows that the labels
        // carry none.
        QCOMPARE(label->text(), text);
    }
}

QTEST_MAIN(TestLoginWindow)
#include "test_login_window.moc"
