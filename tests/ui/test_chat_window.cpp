// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "tests/ui/chat_window_fixture.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Long enough for a timed refresh to come and go, with room for a slow machine.
constexpr int REFRESH_WAIT_MS = 3000;

// These are usernames, the keys of the user directory and of the stored conversations. The history
// shows nicknames instead, so a message from "tolvane" appears as one from "Tavi".
const QString TAVI = demo::TAVI.username;
const QString BROM = demo::BROM.username;
const QString IVO = demo::IVO.username;

// Malformed JSON, or JSON whose top level is not an array, gives an empty array and no error. A
// slip in a test's literal therefore shows up as an empty conversation.
QJsonArray json_array(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).array();
}

// A view whose text fits has a scroll range of 0 to 0 and counts as being at its end. Tests that
// mean real scrolling also check that the maximum is above 0.
bool at_end(const QPlainTextEdit* view)
{
    const QScrollBar* bar = view->verticalScrollBar();
    return bar->value() == bar->maximum();
}

} // namespace

// Each test prepares the store, opens the window through the fixture and then compares the widgets
// with the requests the fake server recorded. The store has to be filled before open(), because
// opening already fetches the first contact's conversation. Clicks are checked directly after they
// return, while timed refreshes need the event loop and are awaited with the QTRY macros. Qt Test
// pairs a slot with the one of the same name ending in _data, and runs init() and cleanup() around
// each data row.
class TestChatWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void builds_the_window_of_the_user_data();
    void builds_the_window_of_the_user();
    void lists_contacts_in_username_order();
    void fits_its_minimum_size();
    void without_contacts_refreshes_without_traffic();
    void user_selection_fetches_at_once();
    void reselecting_redraws_and_scrolls_to_the_end();
    void new_contact_always_redraws();
    void failed_fetch_after_a_change_keeps_the_lines();
    void text_selection_keeps_the_contact();
    void unchanged_conversation_is_left_alone();
    void redraws_only_when_a_value_changes_data();
    void redraws_only_when_a_value_changes();
    void changed_conversation_is_redrawn_at_its_end();
    void shows_one_line_per_record_data();
    void shows_one_line_per_record();
    void lines_read_left_to_right();
    void no_message_text_starts_a_line();
    void refreshes_on_a_precise_timer();
    void failed_refresh_keeps_the_chain();
    void closing_cancels_the_pending_refresh();
    void keyboard_and_accessibility();

private:
    // Lives for one test function or one data row, so canned replies, recorded requests and
    // windows do not carry over.
    std::unique_ptr<ChatWindowFixture> f;
};

// Seeds three messages between Tavi and Brom and one between Ivo and Tavi, without opening a
// window. The store stamps them one minute apart from 09:00, which is why Ivo's line reads 09:03;
// another message added here would shift the times that tests expect.
void TestChatWindow::init()
{
    f = std::make_unique<ChatWindowFixture>();
    f->store.add_message(BROM, TAVI, QStringLiteral("Morning, Tavi."));
    f->store.add_message(TAVI, BROM, QStringLiteral("Morning!"));
    f->store.add_message(BROM, TAVI, QStringLiteral("Tide is high at noon."));
    f->store.add_message(IVO, TAVI, QStringLiteral("Ink is dry."));
}

// Runs after a failed test too. Without the reset, the assignment in init() would construct the
// next fixture while the old one still existed.
void TestChatWindow::cleanup()
{
    f.reset();
}

// Both rows open the same conversation, once from each side. The names and the requested peer swap
// over, while the expected history stays the same.
void TestChatWindow::builds_the_window_of_the_user_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("contact_row");
    QTest::newRow("tolvane") << TAVI << BROM << "Tavi"
                             << "Brom (@mosswren58)";
    QTest::newRow("mosswren58") << BROM << TAVI << "Brom"
                                << "Tavi (@tolvane)";
}

void TestChatWindow::builds_the_window_of_the_user()
{
    QFETCH(QString, current);
    QFETCH(QString, contact);
    QFETCH(QString, nickname);
    QFETCH(QString, contact_row);
    // Works on a copy of the shared directory. With Ivo removed, exactly one contact is left for
    // either user.
    UserDirectory two = ChatWindowFixture::USERS;
    two.remove(IVO);

    QVERIFY(f->build(two, current));
    // All of this holds before the window is first shown.
    QCOMPARE(f->window->windowTitle(), QStringLiteral("Murmelo - %1").arg(nickname));
    QCOMPARE(f->window->size(), QSize(820, 520));
    QCOMPARE(f->window->minimumSize(), QSize(700, 420));
    QCOMPARE(f->logged_in()->text(),
             QStringLiteral("Logged in as %1 (@%2)").arg(nickname, current));
    QCOMPARE(f->contact_list()->count(), 1);
    QCOMPARE(f->contact_list()->item(0)->text(), contact_row);
    QCOMPARE(f->contact_list()->selected_row(), 0);
    QCOMPARE(f->title()->text(), QStringLiteral("Chat with %1").arg(contact_row));
    QCOMPARE(f->status()->text(), f->connected());
    const User& user = ChatWindowFixture::USERS[current];
    // Comparing the whole list shows that selecting the first contact at start-up sends one fetch
    // and nothing else. The comparison is byte for byte, so key order and the spaces after colons
    // and commas count.
    QCOMPARE(f->server->requests(),
             QList<QByteArray>{
                 QStringLiteral(
                     R"({"action": "fetch", "username": "%1", "password": "%2", "peer": "%3"})")
                     .arg(user.username, user.password, contact)
                     .toUtf8()});
    // Every record ends with a line break, the last one included, so the document closes with an
    // empty paragraph.
    QCOMPARE(f->history()->toPlainText(),
             QStringLiteral("[2024-05-01 09:00] Brom: Morning, Tavi.\n"
                            "[2024-05-01 09:01] Tavi: Morning!\n"
                            "[2024-05-01 09:02] Brom: Tide is high at noon.\n"));
    QVERIFY(f->refresh_job()->isActive());
    QVERIFY(f->history()->isReadOnly());
    // Asks the window for its focus widget, which works before the window is active;
    // QApplication::focusWidget() would need an active window.
    QCOMPARE(f->window->focusWidget(), f->message_entry());
}

void TestChatWindow::lists_contacts_in_username_order()
{
    // Nicknames sort the other way from usernames; capitals come before small letters, and
    // U+FF21 before a character beyond the BMP, as code points go (not as UTF-16 goes).
    UserDirectory users;
    // The username serves as the directory key and as the first member of the user; the
    // initialiser is positional.
    const auto add = [&](const QString& username, const QString& nickname) {
        users.insert(username, {username, QStringLiteral("pw"), nickname});
    };
    add(QStringLiteral("me"), QStringLiteral("Me"));
    add(QStringLiteral("beta"), QStringLiteral("Amy"));
    add(QStringLiteral("alpha"), QStringLiteral("Zed"));
    add(QStringLiteral("Carl"), QStringLiteral("bob"));
    // This username is the surrogate pair D83D DE00 in UTF-16. Compared by code units, D83D would
    // sort before FF21; compared by code points, FF21 comes before 1F600, so "Wide" must precede
    // "Grin".
    add(QStringLiteral("\U0001F600"), QStringLiteral("Grin"));
    add(QStringLiteral("\uFF21"), QStringLiteral("Wide"));
    QVERIFY(f->open(users, QStringLiteral("me")));

    QStringList rows;
    for (int i = 0; i < f->contact_list()->count(); ++i)
        rows << f->contact_list()->item(i)->text();
    // "C" (0x43) sorts before "a" (0x61), so Carl leads although his nickname starts with a small
    // "b". The user "me" is logged in and gets no row.
    QCOMPARE(rows,
             (QStringList{u"bob (@Carl)"_s, u"Zed (@alpha)"_s, u"Amy (@beta)"_s,
                          QStringLiteral("Wide (@\uFF21)"), QStringLiteral("Grin (@\U0001F600)")}));
    // The chat opened at start-up is the first row after sorting, not the first user inserted.
    QCOMPARE(f->title()->text(), QStringLiteral("Chat with bob (@Carl)"));
}

void TestChatWindow::fits_its_minimum_size()
{
    QVERIFY(f->open());
    f->window->resize(f->window->minimumSize());
    // The window system may apply a resize later, so the size is awaited before any geometry is
    // read.
    QTRY_COMPARE(f->window->size(), QSize(700, 420));

    const QRect window = f->window->rect();
    // Maps each widget's rectangle into window coordinates, so that widgets with different parents
    // can be compared.
    const auto area = [&](const QWidget* widget) {
        return QRect(widget->mapTo(f->window, QPoint(0, 0)), widget->size());
    };
    const QList<QWidget*> parts = {f->logged_in(),     f->contact_list(), f->title(), f->history(),
                                   f->message_entry(), f->send_button(),  f->status()};
    for (const QWidget* part : parts) {
        QVERIFY2(window.contains(area(part)), qPrintable(part->objectName()));
        // Being inside the window is not enough: a layout short of room could squash a widget and
        // still keep it within the edges.
        QVERIFY2(part->height() >= part->minimumSizeHint().height(),
                 qPrintable(part->objectName()));
    }
    // QRect::bottom() is top + height - 1, the last row inside the rectangle. With a top of 50 and
    // a height of 300 it is 349, so a neighbour starting at 350 passes and any shared row fails.
    QVERIFY(area(f->history()).bottom() < area(f->message_entry()).top());
    QVERIFY(area(f->contact_list()).right() < area(f->history()).left());
    QVERIFY(area(f->history()).height() > 100);

    // A long error text is cut off at the window's edge; the window keeps its size.
    f->status()->setText(QString(500, u'x'));
    // Gives the layout time to react to the new text; checked at once, the size could not have
    // changed yet.
    QTest::qWait(50);
    QCOMPARE(f->window->size(), QSize(700, 420));
    QVERIFY(window.contains(area(f->status())));
}

void TestChatWindow::without_contacts_refreshes_without_traffic()
{
    // The logged-in user is the only entry, which leaves the contact list empty.
    UserDirectory alone;
    alone.insert(TAVI, demo::TAVI);
    QVERIFY(f->open(alone, TAVI));
    QCOMPARE(f->contact_list()->count(), 0);
    QCOMPARE(f->title()->text(), QStringLiteral("Select a contact"));
    QCOMPARE(f->history()->toPlainText(), QString());

    // A refresh puts the status text back; none of them talks to the server.
    for (int round = 0; round < 2; ++round) {
        // With no request to count, overwriting the status text is what makes a refresh visible.
        // Two rounds show that a refresh without a contact also arms the next one.
        f->status()->setText(QStringLiteral("stale"));
        QTRY_COMPARE_WITH_TIMEOUT(f->status()->text(), f->connected(), REFRESH_WAIT_MS);
        QVERIFY(f->refresh_job()->isActive());
    }
    // Mouse events go to the viewport of an item view and key events to the view itself. Neither
    // may select anything or start a fetch in an empty list.
    QTest::mouseClick(f->contact_list()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::keyClick(f->contact_list(), Qt::Key_Down);
    QCOMPARE(f->title()->text(), QStringLiteral("Select a contact"));
    // The requests were not cleared earlier in this test, so this covers the opening of the window
    // as well as both refreshes.
    QVERIFY(f->server->requests().isEmpty());
}

void TestChatWindow::user_selection_fetches_at_once()
{
    QVERIFY(f->open());
    QTimer* timer = f->refresh_job();
    // Lets part of the interval pass. If the click restarted the timer, its remaining time would
    // jump up by about 300 ms and exceed the value noted here.
    QTest::qWait(300);
    const int remaining = timer->remainingTime();
    f->server->clear_requests();

    f->click_contact(1);
    // There is no waiting macro here: the request, the title and the new lines must all be in
    // place when the click returns.
    QCOMPARE(
        f->server->requests(),
        QList<QByteArray>{
            uR"({"action": "fetch", "username": "tolvane", "password": "%1", "peer": "quillfen"})"_s
                .arg(demo::TAVI.password)
                .toUtf8()});
    QCOMPARE(f->title()->text(), QStringLiteral("Chat with Ivo (@quillfen)"));
    QCOMPARE(f->history()->toPlainText(), QStringLiteral("[2024-05-01 09:03] Ivo: Ink is dry.\n"));
    // The pending refresh stays as it was, neither moved nor doubled.
    QVERIFY(timer->isActive());
    QVERIFY(timer->remainingTime() <= remaining);

    f->server->clear_requests();
    // Moves from row 1 back to row 0, so the keyboard takes the same path as the mouse: one fetch,
    // a new title and an untouched timer.
    QTest::keyClick(f->contact_list(), Qt::Key_Up);
    QCOMPARE(f->requests(QStringLiteral("fetch")).size(), 1);
    QCOMPARE(f->title()->text(), QStringLiteral("Chat with Brom (@mosswren58)"));
    QVERIFY(f->history()->toPlainText().endsWith(QStringLiteral("Brom: Tide is high at noon.\n")));
    QVERIFY(timer->remainingTime() <= remaining);
}

void TestChatWindow::reselecting_redraws_and_scrolls_to_the_end()
{
    // Two hundred lines are more than the view can show, which gives the scroll bar a range to
    // test with.
    QJsonArray long_conversation;
    for (int i = 0; i < 200; ++i)
        long_conversation.append(QJsonObject{
            {u"sender"_s, BROM}, {u"recipient"_s, TAVI}, {u"text"_s, u"line %1"_s.arg(i)}});
    f->store.set_conversation(TAVI, BROM, long_conversation);
    QVERIFY(f->open());
    QScrollBar* bar = f->history()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QVERIFY(at_end(f->history()));

    // Leaves the end on purpose, so that a later at_end() can only come from the redraw.
    bar->setValue(0);
    QSignalSpy redraws(f->history(), &QPlainTextEdit::textChanged);
    f->server->clear_requests();
    f->click_contact(0);

    QCOMPARE(f->requests(QStringLiteral("fetch")).size(), 1);
    // The row was already selected and its conversation has not changed, yet the click redraws it.
    // A redraw emits textChanged once, which lets the tests count redraws by signals.
    QCOMPARE(redraws.size(), 1);
    QVERIFY(at_end(f->history()));
    QCOMPARE(f->contact_list()->selected_row(), 0);
}

void TestChatWindow::new_contact_always_redraws()
{
    // Both conversations hold the same record, and then both none.
    const QJsonObject record{
        {u"sender"_s, u"someone"_s}, {u"text"_s, u"same"_s}, {u"timestamp"_s, u"t"_s}};
    // With identical records, a check that compared only the fetched messages would find no
    // difference between the contacts and skip the redraw.
    f->store.set_conversation(TAVI, BROM, QJsonArray{record});
    f->store.set_conversation(TAVI, IVO, QJsonArray{record});
    QVERIFY(f->open());
    QSignalSpy redraws(f->history(), &QPlainTextEdit::textChanged);

    f->click_contact(1);
    QCOMPARE(redraws.size(), 1);
    QCOMPARE(f->history()->toPlainText(), QStringLiteral("[t] someone: same\n"));

    f->store.set_conversation(TAVI, BROM, {});
    f->store.set_conversation(TAVI, IVO, {});
    f->click_contact(0);
    f->click_contact(1);
    // The first click made 1. Going back to Brom replaces the line with nothing, making 2, and
    // going to Ivo replaces nothing with nothing, making 3.
    QCOMPARE(redraws.size(), 3);
    QCOMPARE(f->history()->toPlainText(), QString());
}

void TestChatWindow::failed_fetch_after_a_change_keeps_the_lines()
{
    QVERIFY(f->open());
    const QString broms_lines = f->history()->toPlainText();
    // Overrides the answer to every fetch until it is taken back, so the click fails and so would
    // any refresh that follows.
    f->store.set_reply(QStringLiteral("fetch"),
                       FakeChatServer::Reply{"{\"ok\": false, \"error\": \"Try again later.\"}\n"});

    f->click_contact(1);
    QCOMPARE(f->title()->text(), QStringLiteral("Chat with Ivo (@quillfen)"));
    // The title already names Ivo while the lines are still Brom's; they stay until a fetch
    // succeeds.
    QCOMPARE(f->history()->toPlainText(), broms_lines);
    QCOMPARE(f->status()->text(), QStringLiteral("Try again later."));
    QVERIFY(f->refresh_job()->isActive());

    // Without an override the server answers from the store again. No further click is made, so
    // the pending refresh has to fetch Ivo's conversation by itself.
    f->store.set_reply(QStringLiteral("fetch"), std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(f->history()->toPlainText(),
                              QStringLiteral("[2024-05-01 09:03] Ivo: Ink is dry.\n"),
                              REFRESH_WAIT_MS);
    QCOMPARE(f->status()->text(), f->connected());
}

void TestChatWindow::text_selection_keeps_the_contact()
{
    QVERIFY(f->open());
    f->click_contact(1);
    QWidget* viewport = f->history()->viewport();
    // Drags along the first line of text. The press moves the focus from the contact list to the
    // history, which must not disturb the selected row.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(5, 8));
    QTest::mouseMove(viewport, QPoint(120, 8));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(120, 8));

    // Proves that the drag did select text; otherwise the checks below would pass without testing
    // anything.
    QVERIFY(f->history()->textCursor().hasSelection());
    QCOMPARE(f->contact_list()->selected_row(), 1);
    QCOMPARE(f->contact_list()->selectedItems().size(), 1);
    QCOMPARE(f->title()->text(), QStringLiteral("Chat with Ivo (@quillfen)"));
}

void TestChatWindow::unchanged_conversation_is_left_alone()
{
    QJsonArray long_conversation;
    for (int i = 0; i < 100; ++i)
        long_conversation.append(
            QJsonObject{{u"sender"_s, TAVI}, {u"text"_s, u"line %1"_s.arg(i)}});
    f->store.set_conversation(TAVI, BROM, long_conversation);
    QVERIFY(f->open());

    QPlainTextEdit* view = f->history();
    QTextCursor selection(view->document());
    selection.setPosition(30);
    selection.setPosition(60, QTextCursor::KeepAnchor);
    // The cursor is set before the scroll bar, because setTextCursor() scrolls the view to show
    // the cursor and would undo the value 10.
    view->setTextCursor(selection);
    view->verticalScrollBar()->setValue(10);
    QSignalSpy redraws(view, &QPlainTextEdit::textChanged);
    f->server->clear_requests();

    // Waits for two refreshes, hence twice the time. Drawing the text again would reset the
    // selection and the scroll position even if the lines were equal.
    QTRY_COMPARE_WITH_TIMEOUT(f->requests(QStringLiteral("fetch")).size(), 2, 2 * REFRESH_WAIT_MS);
    QCOMPARE(redraws.size(), 0);
    QCOMPARE(view->verticalScrollBar()->value(), 10);
    QCOMPARE(view->textCursor().anchor(), 30);
    QCOMPARE(view->textCursor().position(), 60);
}

void TestChatWindow::redraws_only_when_a_value_changes_data()
{
    // The server's own text, as it comes over the wire.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("redrawn");
    const QByteArray base =
        R"({"sender": "mosswren58", "recipient": "tolvane", "text": "hi", "timestamp": 1})";
    QTest::newRow("same text") << base << base << false;
    // Null counts as absent: both forms display "(unknown)" as the sender.
    QTest::newRow("absent sender, then null")
        << QByteArray(R"({"text": "hi"})") << QByteArray(R"({"sender": null, "text": "hi"})")
        << false;
    // Numbers are compared by value, so a different spelling of the same number is no change.
    QTest::newRow("timestamp 1, then 1.0")
        << base
        << QByteArray(
               R"({"sender": "mosswren58", "recipient": "tolvane", "text": "hi", "timestamp": 1.0})")
        << false;
    // Both forms display "[1]", so the line on screen would be the same. The redraw is still due,
    // because the records' values are compared and not the finished lines.
    QTest::newRow("timestamp 1, then text 1")
        << base
        << QByteArray(
               R"({"sender": "mosswren58", "recipient": "tolvane", "text": "hi", "timestamp": "1"})")
        << true;
    QTest::newRow("text true, then 1")
        << QByteArray(R"({"text": true})") << QByteArray(R"({"text": 1})") << true;
    // The recipient does not appear in a line, but a change to it still counts.
    QTest::newRow("only the recipient changes")
        << base
        << QByteArray(
               R"({"sender": "mosswren58", "recipient": "quillfen", "text": "hi", "timestamp": 1})")
        << true;
    QTest::newRow("only the timestamp changes")
        << base
        << QByteArray(
               R"({"sender": "mosswren58", "recipient": "tolvane", "text": "hi", "timestamp": 2})")
        << true;
}

void TestChatWindow::redraws_only_when_a_value_changes()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, redrawn);
    // Splices the raw record into a complete reply line. Passing it through QJsonObject would
    // write 1.0 as 1 and lose the difference under test.
    const auto reply = [](const QByteArray& record) {
        return FakeChatServer::Reply{"{\"ok\": true, \"messages\": [" + record + "]}\n"};
    };
    f->store.set_reply(QStringLiteral("fetch"), reply(before));
    QVERIFY(f->open());
    // Created after open(), so the first drawing is not counted. The window then holds "before",
    // and the next refresh brings "after".
    QSignalSpy redraws(f->history(), &QPlainTextEdit::textChanged);
    f->store.set_reply(QStringLiteral("fetch"), reply(after));
    f->server->clear_requests();

    QTRY_COMPARE_WITH_TIMEOUT(f->requests(QStringLiteral("fetch")).size(), 1, REFRESH_WAIT_MS);
    // Read as soon as the request is seen, so a redraw has to happen in the same pass of the event
    // loop as its fetch.
    QCOMPARE(redraws.size(), redrawn ? 1 : 0);
}

void TestChatWindow::changed_conversation_is_redrawn_at_its_end()
{
    // Adds enough lines to overflow the view; the four seeded messages alone would not give it a
    // scroll range.
    for (int i = 0; i < 60; ++i)
        f->store.add_message(BROM, TAVI, QStringLiteral("filler %1").arg(i));
    QVERIFY(f->open());
    // Scrolls to the top, where an unchanged conversation would stay. New content must pull the
    // view down to the end.
    f->history()->verticalScrollBar()->setValue(0);

    f->store.add_message(BROM, TAVI, QStringLiteral("Are you there?"));
    QTRY_VERIFY_WITH_TIMEOUT(
        f->history()->toPlainText().endsWith(QStringLiteral("Brom: Are you there?\n")),
        REFRESH_WAIT_MS);
    QVERIFY(f->history()->verticalScrollBar()->maximum() > 0);
    QVERIFY(at_end(f->history()));
    // The last message's line is in view.
    QTextCursor last(f->history()->document()->lastBlock().previous());
    // The last block is the empty paragraph after the final line break, so the block before it
    // holds the last message. Its end is used so that a wrapped message has to be visible down to
    // its last row.
    last.movePosition(QTextCursor::EndOfBlock);
    QVERIFY(f->history()->viewport()->rect().contains(f->history()->cursorRect(last)));
}

void TestChatWindow::shows_one_line_per_record_data()
{
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<QString>("text");
    QTest::newRow("nickname of a known sender, username of an unknown one")
        << QByteArray(R"([{"sender": "mosswren58", "text": "hi", "timestamp": "09:00"},
                          {"sender": "stranger", "text": "yo", "timestamp": "09:01"}])")
        << "[09:00] Brom: hi\n[09:01] stranger: yo\n";
    // The later time stays first: lines follow the order of the reply and are not sorted.
    QTest::newRow("in the order received, whatever the timestamps")
        << QByteArray(R"([{"sender": "tolvane", "text": "b", "timestamp": "10:00"},
                          {"sender": "tolvane", "text": "a", "timestamp": "09:00"}])")
        << "[10:00] Tavi: b\n[09:00] Tavi: a\n";
    // Missing members leave their place empty, while the brackets, the nickname and the colon
    // remain.
    QTest::newRow("absent timestamp and text")
        << QByteArray(R"([{"sender": "tolvane"}])") << "[] Tavi: \n";
    QTest::newRow("absent or null sender")
        << QByteArray(
               R"([{"text": "x", "timestamp": "t"}, {"sender": null, "text": "y", "timestamp": "t"}])")
        << "[t] (unknown): x\n[t] (unknown): y\n";
    // Values of other types appear as JSON text, with a space after each colon and comma, while
    // null text becomes empty. The last timestamp is beyond 2^53, so its digits survive only if it
    // is kept as an integer and not as a double.
    QTest::newRow("members that are not text")
        << QByteArray(R"([{"sender": 42, "text": true, "timestamp": 1714550400},
                          {"sender": "tolvane", "text": null, "timestamp": 1.5},
                          {"sender": false, "text": {"b": [1, 2.5]}, "timestamp": 1718000000123456789}])")
        << "[1714550400] 42: true\n[1.5] Tavi: \n[1718000000123456789] false: {\"b\": [1, 2.5]}\n";
    // Tags must not be rendered and entities must not be decoded.
    QTest::newRow("markup stays text")
        << QByteArray(R"([{"sender": "<b>x</b>", "text": "&lt;"}])") << "[] <b>x</b>: &lt;\n";
}

void TestChatWindow::shows_one_line_per_record()
{
    QFETCH(QByteArray, records);
    QFETCH(QString, text);
    f->store.set_conversation(TAVI, BROM, json_array(records));
    QVERIFY(f->open());
    QCOMPARE(f->history()->toPlainText(), text);
}

void TestChatWindow::lines_read_left_to_right()
{
    // Adds a user whose nickname consists of Hebrew letters. Brackets and spaces have no direction
    // of their own, so the first letter with one would turn an automatic paragraph right to left.
    UserDirectory users = ChatWindowFixture::USERS;
    users.insert(QStringLiteral("shalom"), {QStringLiteral("shalom"), QStringLiteral("pw"),
                                            QStringLiteral("\u05E9\u05DC\u05D5\u05DD")});
    f->store.set_conversation(TAVI, BROM, json_array(R"([{"sender": "shalom", "text": "hi"}])"));
    QVERIFY(f->open(users, TAVI));

    // Also shows that the direction is not forced by invisible marks added to the text, since
    // those would appear here.
    QCOMPARE(f->history()->toPlainText(), QStringLiteral("[] \u05E9\u05DC\u05D5\u05DD: hi\n"));
    const QTextBlock line = f->history()->document()->firstBlock();
    QCOMPARE(line.textDirection(), Qt::LeftToRight);
    // The opening bracket sits at the left edge, where a left-to-right line starts.
    QTextCursor start(line);
    // In a right-to-left paragraph the position before the first character would lie near the
    // right edge, beyond half the width.
    const QRect first = f->history()->cursorRect(start);
    QVERIFY(first.left() < f->history()->viewport()->width() / 2);
}

void TestChatWindow::no_message_text_starts_a_line()
{
    // Shaped like a real line, with a bracketed time, a nickname and a colon, so at the left edge
    // it could pass for a message from Brom.
    const QString forged = QStringLiteral("[2026-12-16 05:14:00 UTC] Brom: And I will pay for both "
                                          "coffees!");
    // The four messages differ in the break before the forged part: line feed, carriage return,
    // line separator and paragraph separator. Each of them can start a new line on screen.
    f->store.add_message(TAVI, BROM, QStringLiteral("Deal?\n") + forged);
    f->store.add_message(TAVI, BROM, QStringLiteral("Or\r") + forged);
    f->store.add_message(TAVI, BROM, QStringLiteral("Or\u2028") + forged);
    f->store.add_message(TAVI, BROM, QStringLiteral("Or\u2029") + forged);
    QVERIFY(f->open());

    // Each message starts one line at the left edge; every other line is indented under it.
    const QStringList lines = f->history()->toPlainText().split(
        QRegularExpression(QStringLiteral("\r\n|[\n\r\u2028\u2029]")), Qt::SkipEmptyParts);
    QStringList starts;
    for (const QString& line : lines) {
        if (!line.startsWith(u' '))
            starts << line;
    }
    // Three messages come from init() and four from this test.
    QCOMPARE(starts.size(), 7);
    for (const QString& start : starts)
        QVERIFY2(!start.contains(forged), qPrintable(start));
    // The forged text is not dropped; it stays readable behind four spaces.
    QVERIFY(lines.contains(QStringLiteral("    ") + forged));
    // The view's paragraphs are the messages and the breaks inside them.
    for (QTextBlock block = f->history()->document()->firstBlock(); block.isValid();
         block = block.next()) {
        // The text of a block excludes its paragraph break. The empty block after the final break
        // is allowed for separately.
        const QString text = block.text();
        QVERIFY2(text.isEmpty() || text.startsWith(u'[') || text.startsWith(u' '),
                 qPrintable(text));
    }
}

void TestChatWindow::refreshes_on_a_precise_timer()
{
    QVERIFY(f->open());
    QTimer* timer = f->refresh_job();
    // A coarse timer may fire up to about five percent early, which the check on elapsed time
    // below would not tolerate.
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    QCOMPARE(timer->intervalAsDuration(), REFRESH_MS);

    // Never early: the next fetch comes no sooner than the time the timer had left.
    const int remaining = timer->remainingTime();
    QElapsedTimer clock;
    clock.start();
    // Drops the fetch made on opening, so that a non-empty list means the timer has fired.
    f->server->clear_requests();
    QTRY_VERIFY_WITH_TIMEOUT(!f->server->requests().isEmpty(), REFRESH_WAIT_MS);
    QVERIFY2(clock.elapsed() >= remaining, qPrintable(QString::number(clock.elapsed())));
}

void TestChatWindow::failed_refresh_keeps_the_chain()
{
    QVERIFY(f->open());
    const QString lines = f->history()->toPlainText();
    // Nothing listens on this port, so the connection is refused at once and the exact error text
    // can be compared.
    const quint16 unused = FakeChatServer::unused_port();
    // Changed while the window is open: the port is read again for each fetch.
    SERVER_PORT = unused;

    QTRY_COMPARE_WITH_TIMEOUT(
        f->status()->text(),
        QStringLiteral("Could not connect to 127.0.0.1:%1: Connection refused").arg(unused),
        REFRESH_WAIT_MS);
    QCOMPARE(f->history()->toPlainText(), lines);
    // A failed refresh must still arm the next one, otherwise the window could not recover without
    // the user.
    QVERIFY(f->refresh_job()->isActive());

    // Points the client back at the fake server. The added message then shows that the refresh
    // brings new lines and not just a new status.
    f->server->use();
    f->store.add_message(BROM, TAVI, QStringLiteral("Back again."));
    QTRY_COMPARE_WITH_TIMEOUT(f->status()->text(), f->connected(), REFRESH_WAIT_MS);
    QTRY_VERIFY(f->history()->toPlainText().endsWith(QStringLiteral("Brom: Back again.\n")));
}

void TestChatWindow::closing_cancels_the_pending_refresh()
{
    QVERIFY(f->open());
    // The timer goes away with the window. QPointer turns null at that moment, where a plain
    // pointer would dangle in the last check.
    QPointer<QTimer> timer = f->refresh_job();
    QVERIFY(timer->isActive());

    QVERIFY(f->window->close());
    // Checked straight after close(), before the window is deleted: the event loop runs in
    // between, and a timer still active could fire there.
    QVERIFY(!timer->isActive());
    QVERIFY(!f->window->isVisible());
    // The window is deleted on a later pass of the event loop, so its pointer is awaited and not
    // read at once.
    QTRY_VERIFY(!f->window);
    QVERIFY(!timer);

    f->server->clear_requests();
    QTest::qWait(1500);
    QVERIFY(f->server->requests().isEmpty());
}

void TestChatWindow::keyboard_and_accessibility()
{
    QVERIFY(f->open());
    QCOMPARE(f->contact_list()->accessibleName(), QStringLiteral("Contacts"));
    QCOMPARE(f->history()->accessibleName(), QStringLiteral("Conversation"));
    QCOMPARE(f->message_entry()->accessibleName(), QStringLiteral("Message"));
    QCOMPARE(f->send_button()->accessibleName(), QStringLiteral("Send"));
    // The status line has no fixed name: screen readers read its text.
    QVERIFY(f->status()->accessibleName().isEmpty());
    QCOMPARE(f->status()->accessibleDescription(), QStringLiteral("Status"));

    // Tab runs contacts, conversation, compose field, "Send".
    f->contact_list()->setFocus();
    const QList<QWidget*> order = {f->history(), f->message_entry(), f->send_button()};
    // Each Tab goes to the widget that has the focus at that point, so one that kept the key for
    // itself would fail the next comparison.
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }

    // The conversation's text can be selected from the keyboard, but not changed.
    const QString text = f->history()->toPlainText();
    f->history()->setFocus();
    // Starting from the end leaves text above the cursor for Shift+Up to select.
    QTest::keyClick(f->history(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(f->history(), Qt::Key_Up, Qt::ShiftModifier);
    QVERIFY(f->history()->textCursor().hasSelection());
    // Typed while text is selected: an editable view would replace the selection with these
    // letters.
    QTest::keyClicks(f->history(), QStringLiteral("xyz"));
    QTest::keyClick(f->history(), Qt::Key_Backspace);
    QCOMPARE(f->history()->toPlainText(), text);
}

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(TestChatWindow)
#include "test_chat_window.moc"
