// SPDX-License-Identifier: MIT

// Drives the real program on an X display (run under xvfb-run): types into its windows with
// synthetic key events and closes them the way a window manager does, with WM_DELETE_WINDOW.

#include "tests/support/chat_store.h"
#include "tests/support/demo_users.h"
#include "tests/support/fake_chat_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>

namespace {

// Starts the built executable as a child process for each test, drives its windows over a separate
// X connection, and judges the result by exit status, output and the requests that reached a fake
// server in this process. init() must run first, because environment() points the child at the
// server and temporary home it creates. start() then launches the child, XSession finds and
// operates its windows by title, and the test waits for the exit. cleanup() ends a child that is
// still running before the server and home go away.
constexpr int PATIENCE_MS = 20000;

const QByteArray USERS_JSON = demo::directory_json({demo::BROM, demo::TAVI});

// Lets a unique_ptr own the connection. The pointer does not call its deleter on null, so a failed
// XOpenDisplay needs no special case here.
struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// A second client on the display, independent of the program under test. Xlib buffers requests
// that have no reply, so the methods that only send end with XFlush; otherwise an event could stay
// here while the test waits for its effect.
class XSession
{
public:
    // A null name means the display named by the DISPLAY variable. The result may be null, and the
    // other methods do not check it: initTestCase() does so once, before the tests run.
    XSession()
        : display(XOpenDisplay(nullptr))
    {}

    bool connected() const { return display != nullptr; }

    // The mapped top-level window with this title, or 0.
    Window find(const QString& title) const
    {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // Lists direct children of the root only. That finds the program's windows as long as no
        // window manager reparents them into frames.
        if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root_return, &parent,
                        &children, &count))
            return 0;
        Window found = 0;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            // A window exists before it is mapped and may outlive being hidden. Requiring
            // IsViewable means that a hit can be used at once, and that "not found" also covers a
            // hidden window.
            if (!XGetWindowAttributes(display.get(), children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            // The name is allocated by Xlib and is freed whether or not it matches. Reading it as
            // Latin-1 is enough for the ASCII titles looked up here.
            if (XFetchName(display.get(), children[i], &name) && name) {
                if (QString::fromLatin1(name) == title)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    // Polls every 50 ms, because the child creates its windows in its own time. Returns 0 once
    // PATIENCE_MS has passed, so callers check the result before using it.
    Window wait_for(const QString& title) const
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < PATIENCE_MS) {
            if (const Window window = find(title))
                return window;
            QTest::qSleep(50);
        }
        return 0;
    }

    // Gives the window the keyboard focus, as a window manager does with a new window.
    void focus(Window window) const
    {
        // The X server refuses the focus to a window that is not viewable, which find() has
        // already ruled out.
        XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
        XFlush(display.get());
    }

    void key(Window window, KeySym symbol) const
    {
        // Zeroed, so the modifier state is empty. The event carries a keycode rather than a
        // symbol, and the keycode comes from the display's current keyboard mapping.
        XEvent event{};
        event.xkey.display = display.get();
        event.xkey.window = window;
        event.xkey.root = DefaultRootWindow(display.get());
        event.xkey.time = CurrentTime;
        event.xkey.same_screen = True;
        event.xkey.keycode = XKeysymToKeycode(display.get(), symbol);
        for (const int type : {KeyPress, KeyRelease}) {
            event.type = type;
            XSendEvent(display.get(), window, True,
                       type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
        }
        XFlush(display.get());
    }

    // Lower-case letters, digits and "-" only: no Shift is pressed.
    void type(Window window, const QString& text) const
    {
        // Keysyms of printable ASCII characters equal their character codes: "m" is 0x6d, and so
        // is XK_m.
        for (const QChar c : text)
            key(window, c == u'-' ? XK_minus : KeySym(c.unicode()));
    }

    // What a window manager sends when the user closes the window.
    void request_close(Window window) const
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
        // Format 32 makes Xlib read the data as longs: first the protocol atom, then the time.
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask and no propagation, the server delivers the event to the client
        // that created the window, whatever events it selected.
        XSendEvent(display.get(), window, False, NoEventMask, &event);
        XFlush(display.get());
    }

private:
    std::unique_ptr<Display, DisplayCloser> display;
};

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void closing_the_login_window_exits_with_0();
    void logging_in_and_closing_the_chat_window_exits_with_0();
    void bad_settings_stop_the_program_data();
    void bad_settings_stop_the_program();

private:
    void start(const QProcessEnvironment& environment);
    QProcessEnvironment environment() const;
    // Waits for the program to end; checks it ended by itself with status 0 and printed nothing.
    void expect_clean_exit();

    XSession x;
    // Declared before the server, so it is destroyed after the server that uses its handler. It is
    // not rebuilt between tests, unlike the server and the home.
    ChatStore store;
    std::optional<FakeChatServer> server;
    std::optional<QTemporaryDir> home;
    QProcess program;
};

void TestEndToEnd::initTestCase()
{
    // A failure here makes Qt Test skip all the test functions, so none of them uses a null
    // display.
    QVERIFY2(x.connected(), "no X display: run this test under xvfb-run");
}

void TestEndToEnd::init()
{
    server.emplace(store.handler());
    home.emplace();
    QVERIFY(home->isValid());
    QVERIFY(QDir(home->path()).mkpath(QStringLiteral("config/murmelo")));
    QVERIFY(QDir(home->path()).mkpath(QStringLiteral("runtime")));
    // Owner-only access is what Qt expects of a runtime directory. It warns on standard error
    // otherwise, and expect_clean_exit() accepts no output there.
    QFile::setPermissions(home->filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile users(home->filePath(QStringLiteral("config/murmelo/users.json")));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write(USERS_JSON);
}

void TestEndToEnd::cleanup()
{
    // A check that fails returns from the test early and can leave the child running. It is ended
    // here so that the same QProcess can start again.
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
    server.reset();
    home.reset();
}

QProcessEnvironment TestEndToEnd::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Overrides a platform such as "offscreen" inherited from the test run, with which no window
    // would appear on the X display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("CHAT_SERVER_HOST"), QStringLiteral("127.0.0.1"));
    environment.insert(QStringLiteral("CHAT_SERVER_PORT"), QString::number(server->port()));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home->filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       home->filePath(QStringLiteral("runtime")));
    // Under the sanitizers, what libdbus holds at exit is not the program's leak.
    const QString leak_options = environment.value(QStringLiteral("LSAN_OPTIONS"));
    // Options are separated by colons, so inherited ones are kept in front: "a=1" becomes
    // "a=1:print_suppressions=0:suppressions=...". Without print_suppressions=0 the sanitizer's
    // summary would land on standard error and fail the clean exit.
    environment.insert(
        QStringLiteral("LSAN_OPTIONS"),
        (leak_options.isEmpty() ? QString() : leak_options + u':') +
            QStringLiteral("print_suppressions=0:suppressions=" MURMELO_LEAK_SUPPRESSIONS));
    return environment;
}

void TestEndToEnd::start(const QProcessEnvironment& environment)
{
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(MURMELO_EXECUTABLE), {});
    QVERIFY(program.waitForStarted());
}

void TestEndToEnd::expect_clean_exit()
{
    QVERIFY(program.waitForFinished(PATIENCE_MS));
    // Standard error is checked before the status, so that a failure shows what the program said.
    // The exit code comes last because it means something only after a normal exit.
    const QByteArray error = program.readAllStandardError();
    QVERIFY2(error.isEmpty(), error.constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    QCOMPARE(program.exitCode(), 0);
}

void TestEndToEnd::closing_the_login_window_exits_with_0()
{
    start(environment());
    const Window login = x.wait_for(QStringLiteral("Murmelo Login"));
    QVERIFY(login);

    x.request_close(login);
    expect_clean_exit();
    QVERIFY(server->requests().isEmpty());
}

void TestEndToEnd::logging_in_and_closing_the_chat_window_exits_with_0()
{
    store.add_message(QStringLiteral("tolvane"), QStringLiteral("mosswren58"),
                      QStringLiteral("hi"));
    start(environment());
    const Window login = x.wait_for(QStringLiteral("Murmelo Login"));
    QVERIFY(login);

    // Typing starts in the user name field, which has to hold the focus when the window opens. Tab
    // moves on to the password and Return submits.
    x.focus(login);
    x.type(login, QStringLiteral("mosswren58"));
    x.key(login, XK_Tab);
    x.type(login, demo::BROM.password);
    x.key(login, XK_Return);

    const Window chat = x.wait_for(QStringLiteral("Murmelo - Brom"));
    QVERIFY(chat);
    QVERIFY(!x.find(QStringLiteral("Murmelo Login")));
    const QList<QByteArray> requests = server->requests();
    // The size check guards the two at() calls below. The first request is compared byte for byte,
    // spaces included.
    QVERIFY(requests.size() >= 2);
    QCOMPARE(requests.at(0),
             QStringLiteral(R"({"action": "ping", "username": "mosswren58", "password": "%1"})")
                 .arg(demo::BROM.password)
                 .toUtf8());
    QCOMPARE(ChatStore::action_of(requests.at(1)), QStringLiteral("fetch"));

    // Let the refresh timer run before the close cancels it.
    QTRY_VERIFY_WITH_TIMEOUT(ChatStore::count(server->requests(), QStringLiteral("fetch")) >= 2,
                             PATIENCE_MS);
    x.request_close(chat);
    expect_clean_exit();
}

void TestEndToEnd::bad_settings_stop_the_program_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("users");
    QTest::addColumn<QString>("message");
    // Each row spoils one setting and leaves the other usable, so the message has to name the one
    // at fault.
    QTest::newRow("port is a word") << "fifty" << USERS_JSON << "CHAT_SERVER_PORT";
    QTest::newRow("port is empty") << "" << USERS_JSON << "CHAT_SERVER_PORT";
    QTest::newRow("directory is not JSON") << "5050" << QByteArray("[{") << "users.json";
}

void TestEndToEnd::bad_settings_stop_the_program()
{
    QFETCH(QString, port);
    QFETCH(QByteArray, users);
    QFETCH(QString, message);
    QFile file(home->filePath(QStringLiteral("config/murmelo/users.json")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(users);
    // Closing flushes the new contents to disk before the child starts and reads them.
    file.close();
    QProcessEnvironment settings = environment();
    settings.insert(QStringLiteral("CHAT_SERVER_PORT"), port);

    start(settings);
    QVERIFY(program.waitForFinished(PATIENCE_MS));
    // A crash would also end the program without success; a normal exit with a non-zero code shows
    // that it stopped by itself.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(program.exitCode() != 0);
    const QString error = QString::fromLocal8Bit(program.readAllStandardError());
    // Exactly one line: the text ends with a newline and contains no other.
    QVERIFY2(error.endsWith(u'\n') && error.count(u'\n') == 1, qPrintable(error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(!x.find(QStringLiteral("Murmelo Login")));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
