// SPDX-License-Identifier: MIT

// A new message in a window that is not the active one, and a start-up failure with no terminal
// to read it, reach the user through the desktop's notification service. Here that service is
// the test's own, on a private session bus.

#include "tests/support/session_bus.h"
#include "tests/ui/chat_window_fixture.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QVariantMap>

#include <optional>

namespace {

struct Notification
{
    QString app_name;
    QString app_icon;
    QString summary;
    QString body;
    QVariantMap hints;
    QStringList actions;
};

// Records every notification it is asked to show.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QList<Notification> received;
    QList<uint> closed;

public slots:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout)
    {
        Q_UNUSED(replaces_id);
        Q_UNUSED(expire_timeout);
        received << Notification{app_name, app_icon, summary, body, hints, actions};
        return static_cast<uint>(received.size());
    }
    void CloseNotification(uint id) { closed << id; }
};

const QString SERVICE_CONNECTION = QStringLiteral("notification_service");

} // namespace

class TestAttention : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void notifies_of_a_message_that_a_refresh_brings();
    void stays_quiet_for_own_messages_and_in_the_active_window();
    void stays_quiet_for_the_first_drawing_and_a_change_of_contact();
    void notifies_of_a_start_up_failure_without_a_terminal();
    void a_click_on_a_notification_shows_its_contact_data();
    void a_click_on_a_notification_shows_its_contact();
    void a_conversation_seen_takes_its_notifications_back();

private:
    // Another window takes the focus, as when the user works in another program.
    void look_elsewhere();
    // Lets the chat window run timed refreshes until the conversation view shows `text`.
    bool wait_for_view(const QString& text) const;

    std::optional<SessionBus> bus;
    NotificationService service;
    std::optional<ChatWindowFixture> fixture;
    std::optional<QWidget> elsewhere;
};

void TestAttention::initTestCase()
{
    bus.emplace();
    QVERIFY2(!bus->address().isEmpty(), "dbus-daemon did not start");
    // The client's own connection, QDBusConnection::sessionBus(), is made on first use.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());

    QDBusConnection connection = QDBusConnection::connectToBus(bus->address(), SERVICE_CONNECTION);
    QVERIFY2(connection.isConnected(), qPrintable(connection.lastError().message()));
    QVERIFY(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestAttention::init()
{
    service.received.clear();
    service.closed.clear();
    fixture.emplace();
}

void TestAttention::cleanup()
{
    fixture.reset();
    elsewhere.reset();
}

void TestAttention::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(SERVICE_CONNECTION);
    bus.reset();
}

void TestAttention::look_elsewhere()
{
    elsewhere.emplace();
    elsewhere->setWindowTitle(QStringLiteral("Another program"));
    elsewhere->show();
    QApplication::setActiveWindow(&*elsewhere);
    QVERIFY(QTest::qWaitForWindowActive(&*elsewhere));
    QVERIFY(!fixture->window.data()->isActiveWindow());
}

bool TestAttention::wait_for_view(const QString& text) const
{
    return QTest::qWaitFor([&] { return fixture->history()->toPlainText().contains(text); }, 5000);
}

void TestAttention::notifies_of_a_message_that_a_refresh_brings()
{
    QVERIFY(fixture->open());
    look_elsewhere();

    const QString text = QStringLiteral("Are you coming to the harbour tonight? ") +
                         QString(200, u'x') + QStringLiteral(" END");
    fixture->store.add_message(QStringLiteral("mosswren58"), QStringLiteral("tolvane"), text);
    QVERIFY2(wait_for_view(QStringLiteral("harbour")), "the refresh did not bring the message");

    QTRY_COMPARE(service.received.size(), 1);
    const Notification& shown = service.received.first();
    QCOMPARE(shown.app_name, QStringLiteral("Murmelo"));
    QCOMPARE(shown.app_icon, QStringLiteral("org.murmelo.Murmelo"));
    QCOMPARE(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("org.murmelo.Murmelo"));
    // The sender's nickname and the start of the text, cut short with an ellipsis.
    QCOMPARE(shown.summary, QStringLiteral("Brom"));
    QVERIFY2(shown.body.startsWith(QStringLiteral("Are you coming to the harbour tonight? xxx")),
             qPrintable(shown.body));
    QVERIFY2(shown.body.endsWith(QChar(0x2026)) && !shown.body.contains(QStringLiteral("END")),
             qPrintable(shown.body));

    // Markup in a text stays text.
    fixture->store.add_message(QStringLiteral("mosswren58"), QStringLiteral("tolvane"),
                               QStringLiteral("<b>bold</b> & more"));
    QVERIFY(wait_for_view(QStringLiteral("<b>bold</b>")));
    QTRY_COMPARE(service.received.size(), 2);
    QCOMPARE(service.received.last().body, QStringLiteral("&lt;b&gt;bold&lt;/b&gt; &amp; more"));
}

void TestAttention::stays_quiet_for_own_messages_and_in_the_active_window()
{
    QVERIFY(fixture->open());
    look_elsewhere();

    // One's own message, sent from another device, brings nothing to notice.
    fixture->store.add_message(QStringLiteral("tolvane"), QStringLiteral("mosswren58"),
                               QStringLiteral("sent from my phone"));
    QVERIFY(wait_for_view(QStringLiteral("sent from my phone")));

    // Nor does a message from the contact while the user looks at the chat window.
    QApplication::setActiveWindow(fixture->window.data());
    QVERIFY(QTest::qWaitForWindowActive(fixture->window.data()));
    fixture->store.add_message(QStringLiteral("mosswren58"), QStringLiteral("tolvane"),
                               QStringLiteral("seen at once"));
    QVERIFY(wait_for_view(QStringLiteral("seen at once")));

    QTest::qWait(200);
    QCOMPARE(service.received.size(), 0);
}

void TestAttention::stays_quiet_for_the_first_drawing_and_a_change_of_contact()
{
    fixture->store.add_message(QStringLiteral("mosswren58"), QStringLiteral("tolvane"),
                               QStringLiteral("waiting for you"));
    fixture->store.add_message(QStringLiteral("quillfen"), QStringLiteral("tolvane"),
                               QStringLiteral("from Ivo"));
    // Built but never activated: the first conversation is drawn in a window that is not the
    // active one.
    fixture->build(ChatWindowFixture::USERS, QStringLiteral("tolvane"));
    QVERIFY(fixture->window.data());
    QVERIFY(fixture->history()->toPlainText().contains(QStringLiteral("waiting for you")));

    fixture->window.data()->show();
    look_elsewhere();
    fixture->click_contact(1);
    QVERIFY(wait_for_view(QStringLiteral("from Ivo")));

    // A timed refresh with nothing new.
    QTest::qWait(1500);
    QCOMPARE(service.received.size(), 0);
}

void TestAttention::notifies_of_a_start_up_failure_without_a_terminal()
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CHAT_SERVER_PORT"), QStringLiteral("harbour"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus->address());
    client.setProcessEnvironment(environment);
    // Standard error is a pipe here, as for a program started from a menu.
    client.start(QStringLiteral(MURMELO_EXECUTABLE), {});
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 1);

    const QString line = QString::fromUtf8(client.readAllStandardError()).trimmed();
    QVERIFY2(line.startsWith(QStringLiteral("murmelo: CHAT_SERVER_PORT=")), qPrintable(line));
    QTRY_COMPARE(service.received.size(), 1);
    QCOMPARE(service.received.first().summary, QStringLiteral("Murmelo could not start"));
    QCOMPARE(service.received.first().body, line.mid(QStringLiteral("murmelo: ").size()));
}

void TestAttention::a_click_on_a_notification_shows_its_contact_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("row");

    QTest::newRow("the contact shown") << QStringLiteral("mosswren58") << QStringLiteral("Brom")
                                       << QStringLiteral("Still up?") << 0;
    // Its text is not fetched: the notification says how many came.
    QTest::newRow("another contact") << QStringLiteral("quillfen") << QStringLiteral("Ivo")
                                     << QStringLiteral("Unread messages: 1") << 1;
}

void TestAttention::a_click_on_a_notification_shows_its_contact()
{
    QFETCH(QString, sender);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    QFETCH(int, row);

    // A server that reports the other conversations' activity, polled with a cursor.
    fixture->store.set_extended(true);
    QVERIFY(fixture->open());
    QTRY_VERIFY_WITH_TIMEOUT(fixture->requests(QStringLiteral("fetch")).size() >= 2, 5000);
    look_elsewhere();

    fixture->store.add_message(sender, QStringLiteral("tolvane"), QStringLiteral("Still up?"));
    QTRY_COMPARE_WITH_TIMEOUT(service.received.size(), 1, 5000);
    const Notification& shown = service.received.first();
    QCOMPARE(shown.summary, summary);
    QCOMPARE(shown.body, body);
    QCOMPARE(shown.actions.value(0), QStringLiteral("default"));
    QCOMPARE(fixture->window.data()->windowTitle(),
             row == 0 ? QStringLiteral("Murmelo - Tavi") : QStringLiteral("(1) Murmelo - Tavi"));

    // The user clicks it: the window comes forward with that contact shown, nothing unread.
    QDBusMessage clicked = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    clicked << 1U << QStringLiteral("default");
    QVERIFY(QDBusConnection(SERVICE_CONNECTION).send(clicked));
    QTRY_VERIFY_WITH_TIMEOUT(fixture->window.data()->isActiveWindow(), 5000);
    QCOMPARE(fixture->contact_list()->selected_row(), row);
    QVERIFY(fixture->history()->toPlainText().endsWith(QStringLiteral(": Still up?\n")));
    QCOMPARE(fixture->window.data()->windowTitle(), QStringLiteral("Murmelo - Tavi"));

    // Another action of it, or a click on an unknown one, does nothing.
    fixture->click_contact(1 - row);
    clicked.setArguments({2U, QStringLiteral("default")});
    QDBusConnection(SERVICE_CONNECTION).send(clicked);
    QTest::qWait(300);
    QCOMPARE(fixture->contact_list()->selected_row(), 1 - row);
}

void TestAttention::a_conversation_seen_takes_its_notifications_back()
{
    fixture->store.set_extended(true);
    QVERIFY(fixture->open());
    QTRY_VERIFY_WITH_TIMEOUT(fixture->requests(QStringLiteral("fetch")).size() >= 2, 5000);
    look_elsewhere();

    // One notification about the contact shown, then one about another contact.
    fixture->store.add_message(QStringLiteral("mosswren58"), QStringLiteral("tolvane"),
                               QStringLiteral("Still up?"));
    QTRY_COMPARE_WITH_TIMEOUT(service.received.size(), 1, 5000);
    fixture->store.add_message(QStringLiteral("quillfen"), QStringLiteral("tolvane"),
                               QStringLiteral("from Ivo"));
    QTRY_COMPARE_WITH_TIMEOUT(service.received.size(), 2, 5000);
    QCOMPARE(service.received.last().summary, QStringLiteral("Ivo"));
    QTest::qWait(100);
    QVERIFY(service.closed.isEmpty());

    // The window comes forward: the conversation shown is seen, the other one not yet.
    QApplication::setActiveWindow(fixture->window.data());
    QVERIFY(QTest::qWaitForWindowActive(fixture->window.data()));
    QTRY_COMPARE(service.closed, QList<uint>{1});
    // The user picks the other contact.
    fixture->click_contact(1);
    QTRY_COMPARE(service.closed, (QList<uint>{1, 2}));
    QTest::qWait(100);
    QCOMPARE(service.closed.size(), 2);
}

QTEST_MAIN(TestAttention)
#include "test_attention.moc"
