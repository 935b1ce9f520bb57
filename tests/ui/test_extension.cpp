// SPDX-License-Identifier: MIT

// The chat window with a server that speaks murmelo-server's extension (docs/protocol.md): it
// polls with the cursor of the conversation on screen and adds only what came since, counts
// the other contacts' unread messages, and sends with a key that a retry after a send without
// an answer reuses. With a server that does not, every request is the plain protocol's.

#include "common/json_line.h"
#include "protocol/fetch_response.h"
#include "tests/support/dialog_watcher.h"
#include "tests/ui/chat_window_fixture.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"
#include "ui/contact_row_delegate.h"
#include "ui/conversation_text.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>

#include <atomic>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Runs the chat window in this process against the fixture's fake server and checks both the
// requests it sends and what it then shows. init() stores two messages between Tavi and Brom, so
// the first cursor of an extended server is "c2". Tests switch the extension on before the window
// is built, because the first reply already brings a cursor. Some then let the refresh timer poll;
// others stop it, script a reply and call render_history(), so that each fetch is one they asked
// for.
const QString TAVI = demo::TAVI.username;
const QString BROM = demo::BROM.username;
const QString IVO = demo::IVO.username;

// Text that is not a JSON object gives an empty object, so lookups in it yield empty strings
// instead of failing.
QJsonObject fields_of(const QByteArray& request)
{
    return QJsonDocument::fromJson(request).object();
}

// The payload is a list of pairs because the order of members matters: results are compared byte
// for byte, and a QJsonObject would sort its keys. The last byte, the line's end, is cut off
// because the recorded requests lack it.
QByteArray plain_line(const QList<std::pair<QString, QString>>& payload)
{
    QByteArray line = request_line(payload);
    line.chop(1);
    return line;
}

// The time is fixed so that a message built here for the store equals the same message in a
// scripted reply.
QJsonObject record_object(const QString& sender, const QString& recipient, const QString& text)
{
    return {{u"sender"_s, sender},
            {u"recipient"_s, recipient},
            {u"text"_s, text},
            {u"timestamp"_s, u"10:00"_s}};
}

// A record as JSON text, for scripted replies.
QByteArray record(const QString& sender, const QString& recipient, const QString& text)
{
    return QJsonDocument(record_object(sender, recipient, text)).toJson(QJsonDocument::Compact);
}

} // namespace

class TestExtension : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void speaks_the_plain_protocol_to_a_plain_server();
    void polls_with_the_cursor_and_appends();
    void handles_each_reply_shape_data();
    void handles_each_reply_shape();
    void redraws_a_recognised_reply_after_additions();
    void chooses_the_send_key_data();
    void chooses_the_send_key();
    void marks_unread_messages_of_other_contacts();
    void leaves_out_garbage_and_strangers_in_the_activity();

private:
    // Sends `text` from the compose field as the user does; the watcher closes any dialog.
    void send(const QString& text) const;
    // The `after` of the last fetch, empty when it had none.
    QString last_after() const;

    // Built anew for every test and every data row, so no cursor, unread count or recorded request
    // carries over.
    std::unique_ptr<ChatWindowFixture> f;
};

void TestExtension::init()
{
    f = std::make_unique<ChatWindowFixture>();
    // Two messages with Brom and none with Ivo: the cursor for Brom's conversation starts at "c2",
    // and Ivo's history is empty.
    f->store.add_message(BROM, TAVI, u"Morning, Tavi."_s);
    f->store.add_message(TAVI, BROM, u"Morning, Brom."_s);
}

void TestExtension::cleanup()
{
    f.reset();
}

void TestExtension::send(const QString& text) const
{
    // Replaces whatever the field still holds, for example the text of a send that failed. The
    // send is finished when keyClick returns, so callers check its effects without waiting.
    f->message_entry()->setText(text);
    QTest::keyClick(f->message_entry(), Qt::Key_Return);
}

QString TestExtension::last_after() const
{
    const QList<QByteArray> fetches = f->requests(u"fetch"_s);
    // An "after" that is not text would also come out empty.
    return fetches.isEmpty() ? QString() : fields_of(fetches.last()).value(u"after"_s).toString();
}

void TestExtension::speaks_the_plain_protocol_to_a_plain_server()
{
    QVERIFY(f->open());
    // Long enough for the refresh timer to fire, so that polls are among the requests checked
    // below, not only the fetch made on opening.
    QTest::qWait(1300);
    DialogWatcher watcher;
    send(u"One"_s);
    f->store.add_message(IVO, TAVI, u"from Ivo"_s);
    f->click_contact(1);
    send(u"Two"_s);
    QTest::qWait(1300);

    const QString password = demo::TAVI.password;
    qsizetype fetches = 0;
    for (const QByteArray& request : f->server->requests()) {
        const QJsonObject fields = fields_of(request);
        const QString action = fields.value(u"action"_s).toString();
        if (action == u"fetch") {
            ++fetches;
            // The peer is copied from the request itself, so what is tested is the set of members,
            // their order and their spacing. An added "after" would make the bytes differ; so
            // would a "key" in the send below.
            QCOMPARE(request, plain_line({{u"action"_s, u"fetch"_s},
                                          {u"username"_s, TAVI},
                                          {u"password"_s, password},
                                          {u"peer"_s, fields.value(u"peer"_s).toString()}}));
        } else {
            // Also fails on any action other than fetch and send.
            QCOMPARE(action, u"send"_s);
            QCOMPARE(request, plain_line({{u"action"_s, u"send"_s},
                                          {u"username"_s, TAVI},
                                          {u"password"_s, password},
                                          {u"recipient"_s, fields.value(u"recipient"_s).toString()},
                                          {u"text"_s, fields.value(u"text"_s).toString()}}));
        }
    }
    // A lower bound, since the number of polls depends on timing. It keeps the loop from passing
    // with hardly any fetches to look at.
    QVERIFY2(fetches >= 5, qPrintable(QString::number(fetches)));
    QCOMPARE(f->requests(u"send"_s).size(), 2);
    QVERIFY(watcher.dialogs().isEmpty());
}

void TestExtension::polls_with_the_cursor_and_appends()
{
    f->store.set_extended(true);
    QVERIFY(f->open());
    // The first fetch has no cursor; the next sends the first reply's back, in the fixed form.
    QCOMPARE(last_after(), QString());
    // The second fetch is the timer's first poll, and the first request that can carry a cursor.
    QTRY_COMPARE_WITH_TIMEOUT(f->requests(u"fetch"_s).size(), 2, 3000);
    QCOMPARE(f->requests(u"fetch"_s).last(), plain_line({{u"action"_s, u"fetch"_s},
                                                         {u"username"_s, TAVI},
                                                         {u"password"_s, demo::TAVI.password},
                                                         {u"peer"_s, BROM},
                                                         {u"after"_s, u"c2"_s}}));

    // The user selects a word; a message arrives and is added below, the selection kept.
    QPlainTextEdit* view = f->history();
    QTextCursor selection(view->document());
    selection.setPosition(2);
    selection.setPosition(6, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);
    const QString selected = view->textCursor().selectedText();
    f->store.add_message(BROM, TAVI, u"Coffee?"_s);
    QTRY_VERIFY_WITH_TIMEOUT(view->toPlainText().endsWith(u"Brom: Coffee?\n"_s), 3000);
    QCOMPARE(view->textCursor().selectedText(), selected);
    // The view follows the new message to the end although the selection is further up.
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    QTRY_COMPARE_WITH_TIMEOUT(last_after(), u"c3"_s, 3000);

    // What is on screen is what a full fetch shows.
    const QByteArray full =
        QJsonDocument(
            QJsonObject{{u"ok"_s, true}, {u"messages"_s, f->store.conversation(TAVI, BROM)}})
            .toJson(QJsonDocument::Compact);
    // The expected text goes through the same parser and formatter as a full reply, so additions
    // must leave no trace of having arrived separately.
    QCOMPARE(view->toPlainText(),
             history_text(parse_fetch_response(full), ChatWindowFixture::USERS));

    // A send adds the message the same way; a change of contact starts afresh.
    send(u"Yes."_s);
    QVERIFY(view->toPlainText().endsWith(u"Tavi: Yes.\n"_s));
    // The fetch that brought the sent message still asked from "c3"; only its reply moves the
    // cursor on.
    QCOMPARE(last_after(), u"c3"_s);
    // One line for each message: two from init(), "Coffee?" and "Yes.". A message added twice
    // would make five.
    QCOMPARE(view->toPlainText().count(u'\n'), 4);
    f->click_contact(1);
    // A cursor belongs to one conversation, so the first fetch for Ivo must go without Brom's.
    QCOMPARE(last_after(), QString());
    QCOMPARE(view->toPlainText(), QString());
}

// Every row is the answer to a fetch sent with "c2" while two messages are on screen. "texts" is
// what the view shows afterwards, "redrawn" whether it was rebuilt, "next_after" the cursor of the
// following fetch, and an empty "status" stands for the usual connected text.
void TestExtension::handles_each_reply_shape_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("redrawn");
    QTest::addColumn<QString>("next_after");
    QTest::addColumn<QString>("status");

    const QByteArray m1 = record(BROM, TAVI, u"Morning, Tavi."_s);
    const QByteArray m2 = record(TAVI, BROM, u"Morning, Brom."_s);
    const QByteArray m3 = record(BROM, TAVI, u"Coffee?"_s);
    const QStringList before{u"Morning, Tavi."_s, u"Morning, Brom."_s};
    const QStringList added = before + QStringList{u"Coffee?"_s};

    // "after" repeats the cursor that was sent, so the one message is an addition: two lines
    // become three without a rebuild.
    QTest::newRow("newer messages")
        << R"({"ok": true, "after": "c2", "cursor": "c3", "messages": [)" + m3 + "]}\n"
        << added << false << u"c3"_s << QString();
    // The members come in another order here, which must make no difference.
    QTest::newRow("nothing newer")
        << QByteArray(R"({"messages": [], "cursor": "c2", "after": "c2", "ok": true})"
                      "\n")
        << before << false << u"c2"_s << QString();
    QTest::newRow("messages absent") << QByteArray(R"({"ok": true, "after": "c2", "cursor": "c2"})"
                                                   "\n")
                                     << before << false << u"c2"_s << QString();
    // "c1" is not the cursor that was sent, so the messages cannot be added to those on screen.
    // They are taken as the whole conversation, and one line is left.
    QTest::newRow("another cursor's after")
        << R"({"ok": true, "after": "c1", "cursor": "c3", "messages": [)" + m3 + "]}\n"
        << QStringList{u"Coffee?"_s} << true << u"c3"_s << QString();
    QTest::newRow("after not text")
        << R"({"ok": true, "after": 2, "cursor": "c3", "messages": [)" + m3 + "]}\n"
        << QStringList{u"Coffee?"_s} << true << u"c3"_s << QString();
    // No "after" means a full reply. Its content differs from the view, so the view is rebuilt,
    // while the unchanged one in the next row leaves the selection alone.
    QTest::newRow("full, changed")
        << R"({"ok": true, "cursor": "c3", "activity": {}, "messages": [)" + m1 + ", " + m2 + ", " +
               m3 + "]}\n"
        << added << true << u"c3"_s << QString();
    QTest::newRow("full, unchanged")
        << R"({"ok": true, "cursor": "c2", "messages": [)" + m1 + ", " + m2 + "]}\n"
        << before << false << u"c2"_s << QString();
    // Without a cursor in the reply the old one is dropped, and the next fetch is a plain one.
    QTest::newRow("full, without a cursor")
        << R"({"ok": true, "messages": [)" + m1 + ", " + m2 + ", " + m3 + "]}\n"
        << added << true << QString() << QString();
    QTest::newRow("cursor not text")
        << R"({"ok": true, "cursor": ["c3"], "messages": [)" + m1 + "]}\n"
        << QStringList{u"Morning, Tavi."_s} << true << QString() << QString();
    // A refusal changes the status line only. The messages and the cursor stay, so the next fetch
    // resumes from "c2", as it does after the unreadable reply below.
    QTest::newRow("refusal") << QByteArray(R"({"ok": false, "after": "c2", "error": "Not now."})"
                                           "\n")
                             << before << false << u"c2"_s << u"Not now."_s;
    QTest::newRow("not json") << QByteArray("{\"ok\": true, \"after\": \"c2\"\n") << before << false
                              << u"c2"_s << u"The chat server returned invalid JSON."_s;
    QTest::newRow("garbage activity")
        << QByteArray(
               R"({"ok": true, "after": "c2", "cursor": "c2", "activity": [1, {"x": 2}], "messages": []})"
               "\n")
        << before << false << u"c2"_s << QString();
    // A member the fast reader leaves to the exact one.
    QTest::newRow("newer messages, read exactly")
        << QByteArray(
               R"({"ok": true, "after": "c2", "cursor": "c3", "messages": [{"sender": "mosswren58", "text": "Coffee?", "timestamp": 1e400}]})"
               "\n")
        << added << false << u"c3"_s << QString();
}

void TestExtension::handles_each_reply_shape()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, texts);
    QFETCH(bool, redrawn);
    QFETCH(QString, next_after);
    QFETCH(QString, status);

    f->store.set_extended(true);
    // Replaces the messages from init() by the same texts with the fixed time of the scripted
    // records, so that "full, unchanged" really repeats what is stored.
    f->store.set_conversation(TAVI, BROM,
                              {record_object(BROM, TAVI, u"Morning, Tavi."_s),
                               record_object(TAVI, BROM, u"Morning, Brom."_s)});
    QVERIFY(f->build(ChatWindowFixture::USERS, TAVI));
    // Without the timer no poll can slip in between the scripted reply and the checks, or use that
    // reply up.
    f->refresh_job()->stop();
    // A word selected in the view survives anything but a rebuild.
    QPlainTextEdit* view = f->history();
    QTextCursor selection(view->document());
    selection.setPosition(1);
    selection.setPosition(5, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);

    f->store.set_reply(u"fetch"_s, FakeChatServer::Reply{reply});
    f->window->render_history();
    // The scripted reply serves one fetch; after this the store answers by itself again.
    f->store.set_reply(u"fetch"_s, std::nullopt);
    QCOMPARE(last_after(), u"c2"_s);

    QStringList shown = view->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    // Drops everything up to the first ": ", so "Brom: Coffee?" becomes "Coffee?". Later
    // separators within a message would be kept.
    for (QString& line : shown)
        line = line.section(u": "_s, 1);
    QCOMPARE(shown, texts);
    QCOMPARE(!view->textCursor().hasSelection(), redrawn);
    QCOMPARE(f->status()->text(), status.isEmpty() ? f->connected() : status);

    // The cursor kept from the scripted reply is visible only in the next request, so one more
    // fetch is made.
    f->window->render_history();
    QCOMPARE(last_after(), next_after);
    // None of the replies may mark Ivo as unread, not even the one with garbage for activity.
    QCOMPARE(f->contact_list()->item(1)->font().bold(), false);
    QCOMPARE(f->window->windowTitle(), u"Murmelo - Tavi"_s);
}

void TestExtension::redraws_a_recognised_reply_after_additions()
{
    f->store.set_extended(true);
    QVERIFY(f->build(ChatWindowFixture::USERS, TAVI));
    f->refresh_job()->stop();
    const QString first = f->history()->toPlainText();
    // Built before the third message is stored, so it holds two messages and the cursor "c2".
    const QByteArray first_reply =
        QJsonDocument(QJsonObject{{u"ok"_s, true},
                                  {u"cursor"_s, u"c2"_s},
                                  {u"messages"_s, f->store.conversation(TAVI, BROM)}})
            .toJson(QJsonDocument::Compact) +
        '\n';

    // The addition changes the view without a new full reply. A window that compared full replies
    // only with the last full one would take the repeat below for unchanged and keep "Coffee?" on
    // screen.
    f->store.add_message(BROM, TAVI, u"Coffee?"_s);
    f->window->render_history();
    QVERIFY(f->history()->toPlainText().endsWith(u"Brom: Coffee?\n"_s));

    // The server can no longer vouch for the cursor and sends the first reply again, byte for
    // byte: the view shows it, not the message added since, nor nothing.
    f->store.set_reply(u"fetch"_s, FakeChatServer::Reply{first_reply});
    f->window->render_history();
    QCOMPARE(f->history()->toPlainText(), first);
}

// "second_row" is the contact chosen for the second send, 0 for Brom and 1 for Ivo. "stored"
// counts the messages the two sends leave in the store: a repeated key is stored once, a new key
// again.
void TestExtension::chooses_the_send_key_data()
{
    QTest::addColumn<FakeChatServer::Reply>("first_reply");
    QTest::addColumn<QString>("second_text");
    QTest::addColumn<int>("second_row");
    QTest::addColumn<bool>("same_key");
    QTest::addColumn<int>("stored");

    const FakeChatServer::Reply swallowed{{}, true};
    const FakeChatServer::Reply closed{};
    const FakeChatServer::Reply refused{"{\"ok\": false, \"error\": \"Not now.\"}\n"};
    // The first send is stored, then its answer is lost: the retry is not stored again.
    QTest::newRow("time-out, same text") << swallowed << u"Lunch?"_s << 0 << true << 1;
    QTest::newRow("closed without a reply, same text") << closed << u"Lunch?"_s << 0 << true << 1;
    QTest::newRow("time-out, another text") << swallowed << u"Dinner?"_s << 0 << false << 2;
    QTest::newRow("time-out, another contact") << swallowed << u"Lunch?"_s << 1 << false << 2;
    // A refusal is an answer, so the key is used up even though the text is the same.
    QTest::newRow("refusal, same text") << refused << u"Lunch?"_s << 0 << false << 2;
    // Sent and answered: the same text again is a message of its own.
    QTest::newRow("success, same text")
        << FakeChatServer::Reply{"{\"ok\": true}\n"} << u"Lunch?"_s << 0 << false << 2;
}

void TestExtension::chooses_the_send_key()
{
    QFETCH(FakeChatServer::Reply, first_reply);
    QFETCH(QString, second_text);
    QFETCH(int, second_row);
    QFETCH(bool, same_key);
    QFETCH(int, stored);

    f->store.set_extended(true);
    QVERIFY(f->open());
    DialogWatcher watcher;
    // The server stores the first send, whatever it answers.
    const FakeChatServer::Handler handler = f->store.handler();
    // The handler keeps its captures by value. The shared pointer lets copies of it count
    // together, and the atomic allows calls from another thread.
    auto sends = std::make_shared<std::atomic<int>>(0);
    f->server->set_handler([=](const QByteArray& request) {
        // The store handles the request first, so the message is kept even when its answer is
        // replaced below.
        FakeChatServer::Reply reply = handler(request);
        // The counter moves for sends only, because && stops at other actions. The old value 0
        // picks out the first send.
        if (ChatStore::action_of(request) == u"send" && (*sends)++ == 0)
            return first_reply;
        return reply;
    });
    send(u"Lunch?"_s);
    // Any first answer but success must tell the user, in one dialog.
    QCOMPARE(watcher.dialogs().size(), first_reply.bytes.startsWith("{\"ok\": true") ? 0 : 1);
    if (second_row != 0)
        f->click_contact(second_row);
    send(second_text);

    const QList<QByteArray> sends_seen = f->requests(u"send"_s);
    // One request for each time the user sent: the window does not repeat a send by itself.
    QCOMPARE(sends_seen.size(), 2);
    const QString first_key = fields_of(sends_seen[0]).value(u"key"_s).toString();
    const QString second_key = fields_of(sends_seen[1]).value(u"key"_s).toString();
    static const QRegularExpression hex(u"^[0-9a-f]{32}$"_s);
    QVERIFY2(hex.match(first_key).hasMatch(), qPrintable(first_key));
    QVERIFY2(hex.match(second_key).hasMatch(), qPrintable(second_key));
    QCOMPARE(first_key == second_key, same_key);
    // The two messages from init() are taken off. With another contact that is 3 + 1 - 2 = 2; with
    // a repeated key, 3 + 0 - 2 = 1.
    QCOMPARE(f->store.conversation(TAVI, BROM).size() + f->store.conversation(TAVI, IVO).size() - 2,
             stored);
    // The send line is the plain one with the key at its end.
    QVERIFY(sends_seen[1].endsWith(", \"key\": \"" + second_key.toLatin1() + "\"}"));
}

void TestExtension::marks_unread_messages_of_other_contacts()
{
    f->store.set_extended(true);
    // Stored before the first report of activity, so it belongs to the starting count and must not
    // appear as unread.
    f->store.add_message(IVO, TAVI, u"Before the window opened."_s);
    QVERIFY(f->open());
    ContactList* list = f->contact_list();
    QCOMPARE(list->item(1)->text(), u"Ivo (@quillfen)"_s);
    // Polls with a cursor have begun.
    QTRY_COMPARE_WITH_TIMEOUT(last_after(), u"c2"_s, 3000);

    f->store.add_message(IVO, TAVI, u"Are you there?"_s);
    QTRY_COMPARE_WITH_TIMEOUT(list->item(1)->text(), u"Ivo (@quillfen) (1)"_s, 3000);
    QVERIFY(list->item(1)->font().bold());
    QVERIFY(!list->item(0)->font().bold());
    QCOMPARE(f->window->windowTitle(), u"(1) Murmelo - Tavi"_s);
    f->store.add_message(IVO, TAVI, u"Hello?"_s);
    QTRY_COMPARE_WITH_TIMEOUT(f->window->windowTitle(), u"(2) Murmelo - Tavi"_s, 3000);

    // A screen reader reads the count with the row.
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(list);
    QVERIFY(readable);
    QAccessibleInterface* row = nullptr;
    // Rows are found by name, because the list may have accessible children that are not rows.
    for (int i = 0; i < readable->childCount() && !row; ++i) {
        QAccessibleInterface* child = readable->child(i);
        if (child && child->text(QAccessible::Name).startsWith(u"Ivo"_s))
            row = child;
    }
    QVERIFY2(row, "the contact list has no accessible row for Ivo");
    QCOMPARE(row->text(QAccessible::Name), u"Ivo (@quillfen) (2)"_s);
    QCOMPARE(row->text(QAccessible::Description), u"Unread messages: 2"_s);

    // Selecting the contact shows the messages and clears the mark.
    f->click_contact(1);
    QCOMPARE(list->item(1)->text(), u"Ivo (@quillfen)"_s);
    QVERIFY(!list->item(1)->font().bold());
    QCOMPARE(f->window->windowTitle(), u"Murmelo - Tavi"_s);
    QVERIFY(f->history()->toPlainText().endsWith(u"Ivo: Hello?\n"_s));

    // The contact left counts from what was shown: only a later message marks it.
    f->store.add_message(BROM, TAVI, u"Back to me?"_s);
    QTRY_COMPARE_WITH_TIMEOUT(list->item(0)->text(), u"Brom (@mosswren58) (1)"_s, 3000);
    QCOMPARE(f->window->windowTitle(), u"(1) Murmelo - Tavi"_s);
    // Time for another poll that reports the same activity. The count is a difference from what
    // was shown, so it must stay at 1 and not grow with each poll.
    QTest::qWait(1200);
    QCOMPARE(list->item(0)->text(), u"Brom (@mosswren58) (1)"_s);

    // A row too narrow for the name cuts the name short, never the count.
    const auto* rows = qobject_cast<ContactRowDelegate*>(list->itemDelegate());
    QVERIFY(rows);
    QStyleOptionViewItem option;
    option.initFrom(list);
    // Room enough, with no list to clip the row.
    option.rect = list->visualItemRect(list->item(0));
    option.rect.setWidth(1000);
    QCOMPARE(rows->shown_text(option, list->model()->index(0, 0)), u"Brom (@mosswren58) (1)"_s);
    option.widget = list;
    // The list cuts the row where it ends, however wide the row.
    QFont bold = list->font();
    // Unread rows are bold, and bold text is wider; measuring with the normal font would let a row
    // pass that does not fit.
    bold.setBold(true);
    QVERIFY(QFontMetrics(bold).horizontalAdvance(
                rows->shown_text(option, list->model()->index(0, 0))) <= list->viewport()->width());
    for (const int width : {140, 90, 60}) {
        option.rect.setWidth(width);
        const QString shown = rows->shown_text(option, list->model()->index(0, 0));
        // The ellipsis directly before the count shows that the name gave way and the count stayed
        // whole.
        QVERIFY2(shown.endsWith(u"\u2026 (1)"_s), qPrintable(shown));
        QVERIFY2(QFontMetrics(bold).horizontalAdvance(shown) <= width, qPrintable(shown));
    }
}

void TestExtension::leaves_out_garbage_and_strangers_in_the_activity()
{
    f->store.set_extended(true);
    QVERIFY(f->build(ChatWindowFixture::USERS, TAVI));
    f->refresh_job()->stop();
    // Inserts the activity as raw text, so that any JSON value can be tried. "after" and "cursor"
    // are both "c2" and there are no messages, so each poll leaves the history and the cursor as
    // they were.
    const auto poll_with = [&](const QByteArray& activity) {
        f->store.set_reply(
            u"fetch"_s,
            FakeChatServer::Reply{R"({"ok": true, "after": "c2", "cursor": "c2", "activity": )" +
                                  activity +
                                  R"(, "messages": []})"
                                  "\n"});
        f->window->render_history();
    };
    // The first report is where counting starts; then only growth counts, and only for
    // contacts, never for the contact shown, a stranger or the user.
    poll_with(R"({"quillfen": 5, "mosswren58": 1, "stranger": 1, "tolvane": 1})");
    // Ivo grows from 5 to 7, which makes 2. The growth of Brom, who is on screen, of the stranger
    // and of the user adds nothing to the total in the title.
    poll_with(R"({"quillfen": 7, "mosswren58": 9, "stranger": 4, "tolvane": 3})");
    QCOMPARE(f->contact_list()->item(1)->text(), u"Ivo (@quillfen) (2)"_s);
    QCOMPARE(f->window->windowTitle(), u"(2) Murmelo - Tavi"_s);
    // No count at all, counts of the wrong type, a negative, a fraction, a number beyond any
    // integer type, and finally a count lower than the one already reported. None may change the
    // 2.
    for (const QByteArray& garbage :
         {QByteArray("null"), QByteArray("\"quillfen\""), QByteArray(R"({"quillfen": "9"})"),
          QByteArray(R"({"quillfen": -1})"), QByteArray(R"({"quillfen": 8.5})"),
          QByteArray(R"({"quillfen": 1e300})"), QByteArray(R"({"quillfen": 3})")}) {
        poll_with(garbage);
        QCOMPARE(f->contact_list()->item(1)->text(), u"Ivo (@quillfen) (2)"_s);
    }
    // Still measured from the first report: 8 - 5 = 3. Had the 3 before it become the new start,
    // the growth to 8 would count as more.
    poll_with(R"({"quillfen": 8})");
    QCOMPARE(f->window->windowTitle(), u"(3) Murmelo - Tavi"_s);
    // Unusable activity is passed over and not reported as an error.
    QCOMPARE(f->status()->text(), f->connected());
}

// Widgets need a full QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestExtension)
#include "test_extension.moc"
