// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "tests/support/dialog_watcher.h"
#include "tests/ui/chat_window_fixture.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Drives a chat window against a fake server that answers from its own thread, and checks what a
// send puts on the wire, what it leaves in the window and how it gets along with the periodic
// refresh. Each test gets a fresh fixture, opens the window and then acts on its widgets with
// clicks and keys. Replies set on the store replace the server's normal answers, and the server's
// request log shows the traffic. A DialogWatcher collects the message boxes, so it has to exist
// before the action that raises one.
constexpr int REFRESH_WAIT_MS = 3000;

const QString TAVI = demo::TAVI.username;
const QString BROM = demo::BROM.username;

} // namespace

class TestSendMessage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sends_the_trimmed_text_and_redraws();
    void sends_what_the_field_shows();
    void blank_text_sends_nothing_data();
    void blank_text_sends_nothing();
    void failed_send_keeps_the_text_data();
    void failed_send_keeps_the_text();
    void failed_fetch_after_a_send();
    void redraws_an_unchanged_conversation();
    void only_return_in_the_compose_field_sends_data();
    void only_return_in_the_compose_field_sends();
    void warns_without_a_contact();
    void refreshes_wait_while_a_dialog_is_open();
    void wait_cursor_only_while_sending();

private:
    // Rebuilt by init() before each test and each data row, so replies, logged requests and typed
    // text do not carry over.
    std::unique_ptr<ChatWindowFixture> f;
};

void TestSendMessage::init()
{
    f = std::make_unique<ChatWindowFixture>();
    // Gives the history one line before any send, so a conversation holds two messages after the
    // first successful one.
    f->store.add_message(BROM, TAVI, QStringLiteral("Morning, Tavi."));
}

void TestSendMessage::cleanup()
{
    // QtTest calls cleanup() after a failed check too, so the fixture is torn down here in either
    // case.
    f.reset();
}

// The send is trimmed and escaped, a fetch follows it at once, and the refresh timer keeps its own
// rhythm throughout.
void TestSendMessage::sends_the_trimmed_text_and_redraws()
{
    QVERIFY(f->open());
    QTimer* timer = f->refresh_job();
    // Lets part of the refresh period pass. A timer restarted by the send would then have more
    // time left than the value noted next.
    QTest::qWait(300);
    const int remaining = timer->remainingTime();
    // The blank, tab and ideographic space at the ends must go, while the double blank inside must
    // stay. The quotes, the slash and the characters outside ASCII exercise the JSON escaping.
    f->message_entry()->setText(QStringLiteral(" \t hello  \"world\" / \u00e9\U0001F600\u3000 "));
    f->server->clear_requests();

    DialogWatcher watcher;
    // Starts with the focus on the button, so finding it in the compose field afterwards shows
    // that sending moved it.
    f->send_button()->setFocus();
    QTest::mouseClick(f->send_button(), Qt::LeftButton);

    QCOMPARE(
        f->server->requests(),
        (QList<QByteArray>{
            uR"({"action": "send", "username": "tolvane", "password": "%1", "recipient": "mosswren58", "text": "hello  \"world\" / \u00e9\ud83d\ude00"})"_s
                .arg(demo::TAVI.password)
                .toUtf8(),
            uR"({"action": "fetch", "username": "tolvane", "password": "%1", "peer": "mosswren58"})"_s
                .arg(demo::TAVI.password)
                .toUtf8()}));
    QVERIFY(watcher.dialogs().isEmpty());
    QCOMPARE(f->message_entry()->text(), QString());
    QCOMPARE(f->history()->toPlainText(),
             QStringLiteral("[2024-05-01 09:00] Brom: Morning, Tavi.\n"
                            "[2024-05-01 09:01] Tavi: hello  \"world\" / \u00e9\U0001F600\n"));
    QCOMPARE(f->status()->text(), f->connected());
    QCOMPARE(QApplication::focusWidget(), f->message_entry());
    QVERIFY(timer->isActive());
    // The same countdown is still running if no more time is left than before the click.
    QVERIFY(timer->remainingTime() <= remaining);
}

void TestSendMessage::sends_what_the_field_shows()
{
    QVERIFY(f->open());
    // A paste can bring line breaks and control characters into the one-line field, which
    // shows each as a blank; the blank is what goes out.
    QApplication::clipboard()->setText(QStringLiteral("one\ntwo\r\nthree\u2028four\x01"
                                                      "five\tsix"));
    f->message_entry()->setFocus();
    QTest::keyClick(f->message_entry(), Qt::Key_V, Qt::ControlModifier);
    // The line break \r\n is two characters and becomes two blanks, hence the gap after "two". The
    // tab is kept as it is.
    QCOMPARE(f->message_entry()->displayText(), QStringLiteral("one two  three four five\tsix"));
    f->server->clear_requests();

    QTest::keyClick(f->message_entry(), Qt::Key_Return);
    // Guards first() below, which needs a list that is not empty.
    QVERIFY(!f->server->requests().isEmpty());
    QCOMPARE(
        f->server->requests().first(),
        R"({"action": "send", "username": "tolvane", "password": "harbor-tide-9052", "recipient": "mosswren58", "text": "one two  three four five\tsix"})");
}

void TestSendMessage::blank_text_sends_nothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks") << "   ";
    // None of these is the ordinary blank, so a check for that character alone would let this row
    // through.
    QTest::newRow("tabs and wide spaces") << QStringLiteral("\t\u3000\u2028\u00a0");
}

// Tries both the button and Return. Neither may send, warn or tidy up the field.
void TestSendMessage::blank_text_sends_nothing()
{
    QFETCH(QString, text);
    QVERIFY(f->open());
    f->message_entry()->setText(text);
    f->server->clear_requests();

    DialogWatcher watcher;
    f->send_button()->click();
    QTest::keyClick(f->message_entry(), Qt::Key_Return);

    QVERIFY(f->server->requests().isEmpty());
    QVERIFY(watcher.dialogs().isEmpty());
    QCOMPARE(f->message_entry()->text(), text);
}

void TestSendMessage::failed_send_keeps_the_text_data()
{
    // A row either takes the server away or gives the bytes that answer the send. The error is
    // expected word for word in both the dialog and the status line.
    QTest::addColumn<bool>("server_down");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    QTest::newRow("refused") << false
                             << QByteArray("{\"ok\": false, \"error\": \"Recipient unknown.\"}\n")
                             << "Recipient unknown.";
    QTest::newRow("invalid reply")
        << false << QByteArray("<html>\n") << "The chat server returned invalid JSON.";
    // The port is known only when the test runs, so %1 is filled in there.
    QTest::newRow("server down") << true << QByteArray()
                                 << "Could not connect to 127.0.0.1:%1: Connection refused";
}

// A failed send must lose nothing: the text stays for another try, the history is untouched and no
// fetch follows.
void TestSendMessage::failed_send_keeps_the_text()
{
    QFETCH(bool, server_down);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    QVERIFY(f->open());
    const QString lines = f->history()->toPlainText();
    if (server_down) {
        // Points the client at a port where nobody listens and leaves the fake server running, so
        // that use() can bring the connection back further down.
        SERVER_PORT = FakeChatServer::unused_port();
        error = error.arg(SERVER_PORT);
    } else {
        // Only the send is answered this way. A fetch would still succeed, so its absence below is
        // the window's own decision.
        f->store.set_reply(QStringLiteral("send"), FakeChatServer::Reply{reply});
    }
    f->message_entry()->setText(QStringLiteral("Still there?"));
    f->server->clear_requests();

    DialogWatcher watcher;
    f->send_button()->click();

    QCOMPARE(watcher.dialogs(),
             (DialogWatcher::Dialogs{{QMessageBox::Critical, u"Send failed"_s, error}}));
    QCOMPARE(f->status()->text(), error);
    QCOMPARE(f->message_entry()->text(), QStringLiteral("Still there?"));
    QCOMPARE(f->history()->toPlainText(), lines);
    QCOMPARE(f->requests(QStringLiteral("fetch")).size(), 0);
    // The failing path has to take the wait cursor back as well, or it would stay over the whole
    // application.
    QVERIFY(!QGuiApplication::overrideCursor());

    // The next successful refresh puts the connection back on the status line.
    f->server->use();
    // Takes the prepared reply away. The test sends nothing more, so it is the refresh timer that
    // has to change the status.
    f->store.set_reply(QStringLiteral("send"), std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(f->status()->text(), f->connected(), REFRESH_WAIT_MS);
}

// Once the server has accepted the message it counts as sent, even if the fetch after it fails:
// the field is emptied and the error goes to the status line without a dialog.
void TestSendMessage::failed_fetch_after_a_send()
{
    QVERIFY(f->open());
    f->store.set_reply(QStringLiteral("fetch"),
                       FakeChatServer::Reply{"{\"ok\": false, \"error\": \"Busy.\"}\n"});
    f->message_entry()->setText(QStringLiteral("ping?"));

    DialogWatcher watcher;
    f->send_button()->click();

    QVERIFY(watcher.dialogs().isEmpty());
    QCOMPARE(f->message_entry()->text(), QString());
    QCOMPARE(f->status()->text(), QStringLiteral("Busy."));
    // Brom's first message and "ping?", which the store holds although the window could not fetch
    // it.
    QCOMPARE(f->store.conversation(TAVI, BROM).size(), 2);
}

// After a send the history is drawn again even if the fetched conversation is the one already
// shown.
void TestSendMessage::redraws_an_unchanged_conversation()
{
    QVERIFY(f->open());
    // The server takes the message but does not store it.
    f->store.set_reply(QStringLiteral("send"), FakeChatServer::Reply{"{\"ok\": true}\n"});
    const QString lines = f->history()->toPlainText();
    // Connected after open(), so the drawing done on opening is not counted.
    QSignalSpy redraws(f->history(), &QPlainTextEdit::textChanged);
    f->message_entry()->setText(QStringLiteral("lost"));

    f->send_button()->click();
    // The text is the same before and after, so only the signal tells one redraw from none.
    QCOMPARE(redraws.size(), 1);
    QCOMPARE(f->history()->toPlainText(), lines);
}

void TestSendMessage::only_return_in_the_compose_field_sends_data()
{
    // Holds the object name by which the test looks the widget up. Key and modifiers travel as int
    // and are cast back there.
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("sends");
    QTest::newRow("Return in the compose field")
        << "message_entry" << int(Qt::Key_Return) << 0 << 1;
    // The keypad's Enter has a key code of its own and comes with a modifier, so a check for a
    // plain Return would miss it.
    QTest::newRow("keypad Enter in the compose field")
        << "message_entry" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
    QTest::newRow("Space on the button") << "send_button" << int(Qt::Key_Space) << 0 << 1;
    QTest::newRow("Return on the button") << "send_button" << int(Qt::Key_Return) << 0 << 0;
    QTest::newRow("Return in the contact list") << "contact_list" << int(Qt::Key_Return) << 0 << 0;
    QTest::newRow("Return in the conversation") << "history" << int(Qt::Key_Return) << 0 << 0;
}

void TestSendMessage::only_return_in_the_compose_field_sends()
{
    QFETCH(QString, widget);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, sends);
    QVERIFY(f->open());
    f->message_entry()->setText(QStringLiteral("hi"));
    auto* target = f->window->findChild<QWidget*>(widget);
    // An unknown object name ends the row here instead of calling setFocus() on a null pointer.
    QVERIFY2(target, qPrintable(widget));
    target->setFocus();
    f->server->clear_requests();

    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Counts only the sends, so the fetch that follows a successful one does not matter.
    QCOMPARE(f->requests(QStringLiteral("send")).size(), sends);
}

// The user is alone in the directory, so there is nobody to select and each attempt must end in a
// warning with the text kept.
void TestSendMessage::warns_without_a_contact()
{
    UserDirectory alone;
    alone.insert(TAVI, demo::TAVI);
    QVERIFY(f->open(alone, TAVI));
    f->message_entry()->setText(QStringLiteral("anyone?"));

    DialogWatcher watcher;
    f->send_button()->click();
    QTest::keyClick(f->message_entry(), Qt::Key_Return);

    const DialogWatcher::Dialog warning{QMessageBox::Warning, u"No contact selected"_s,
                                        u"Choose a contact first."_s};
    // One warning comes from the click and one from Return.
    QCOMPARE(watcher.dialogs(), (DialogWatcher::Dialogs{warning, warning}));
    QVERIFY(f->server->requests().isEmpty());
    QCOMPARE(f->message_entry()->text(), QStringLiteral("anyone?"));
}

// An open message box runs an event loop of its own, in which the refresh timer can still fire.
// Such a tick must not fetch, yet the timer has to keep running so that polling goes on
// afterwards.
void TestSendMessage::refreshes_wait_while_a_dialog_is_open()
{
    QVERIFY(f->open());
    f->store.set_reply(QStringLiteral("send"),
                       FakeChatServer::Reply{"{\"ok\": false, \"error\": \"Slow down.\"}\n"});
    f->message_entry()->setText(QStringLiteral("again"));
    f->server->clear_requests();

    // Open longer than a refresh period.
    DialogWatcher watcher(1600ms);
    f->send_button()->click();
    QCOMPARE(watcher.dialogs(),
             (DialogWatcher::Dialogs{{QMessageBox::Critical, u"Send failed"_s, u"Slow down."_s}}));
    // This is the failed send itself; a fetch made while the box was open would make it two.
    QCOMPARE(f->server->requests().size(), 1);
    QCOMPARE(f->status()->text(), QStringLiteral("Slow down."));
    QVERIFY(f->refresh_job()->isActive());

    QTRY_COMPARE_WITH_TIMEOUT(f->requests(QStringLiteral("fetch")).size(), 1, REFRESH_WAIT_MS);
    QCOMPARE(f->status()->text(), f->connected());
}

void TestSendMessage::wait_cursor_only_while_sending()
{
    QVERIFY(f->open());
    // The server's thread sees the window's thread blocked in the exchange.
    std::atomic<int> cursor_during_send{-1};
    // The value -1 means that no such request came, -2 that one came while no override cursor was
    // set. Neither is a cursor shape. Both variables are atomic because the server's thread writes
    // them and the test reads them.
    std::atomic<int> cursor_during_fetch{-1};
    // Wraps the store's own handler, so the replies stay the usual ones while each request notes
    // the cursor.
    f->server->set_handler([&, base = f->store.handler()](const QByteArray& request) {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        const int shape = cursor ? cursor->shape() : -2;
        (ChatStore::action_of(request) == u"send" ? cursor_during_send : cursor_during_fetch) =
            shape;
        return base(request);
    });

    f->message_entry()->setText(QStringLiteral("hello"));
    f->send_button()->click();
    QCOMPARE(cursor_during_send.load(), int(Qt::WaitCursor));
    QCOMPARE(cursor_during_fetch.load(), int(Qt::WaitCursor));
    QVERIFY(!QGuiApplication::overrideCursor());

    // Sets the marker back, so the next value comes from a fetch of the refresh timer.
    cursor_during_fetch = -1;
    QTRY_VERIFY_WITH_TIMEOUT(cursor_during_fetch != -1, REFRESH_WAIT_MS);
    // A refresh in the background must not show the wait cursor.
    QCOMPARE(cursor_during_fetch.load(), -2);
}

QTEST_MAIN(TestSendMessage)
#include "test_send_message.moc"
