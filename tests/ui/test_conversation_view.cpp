// SPDX-License-Identifier: MIT

// The conversation view as it is laid out and used: a message's lines after its first hang by
// an indent, whatever the text holds and however wide the view is; a long word is broken
// anywhere; appended lines read as a rebuild's; links open on a click only; the find bar.

#include "tests/ui/chat_window_fixture.h"
#include "ui/contact_list.h"
#include "ui/conversation_layout.h"
#include "ui/conversation_text.h"
#include "ui/conversation_view.h"
#include "ui/find_bar.h"
#include "ui/history_writer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

namespace {

// Fills a real ConversationView with messages and checks what was laid out, selected or opened.
// Most tests use a view of their own, filled by show() through a HistoryWriter, while the last
// three drive a whole chat window from ChatWindowFixture. Tests that measure lines or click first
// show the view and wait until it is exposed, then fill it, because wrapping depends on the real
// width. Expected positions and texts come from append_history_line and history_text, so they
// follow the wording of the history instead of repeating it. USERS holds the one sender that
// message() uses by default.
const UserDirectory USERS = {
    {QStringLiteral("mosswren58"),
     {QStringLiteral("mosswren58"), QStringLiteral("pw"), QStringLiteral("Brom")}},
};

// With the default sender each line opens with "[2026-12-16 05:13:00 UTC] Brom: ", 32 characters
// in front of the text; positions used further down build on that.
MessageRecord message(const QString& text, const QString& sender = QStringLiteral("mosswren58"))
{
    MessageRecord record;
    record.sender = MessageField::from_text(sender);
    record.text = MessageField::from_text(text);
    record.timestamp = MessageField::from_text(QStringLiteral("2026-12-16 05:13:00 UTC"));
    return record;
}

// A line of the view as laid out: where it starts in the document and how far from the left.
struct ShownLine
{
    // Counted from the start of the document, not of the block, so that it can be looked up among
    // the results of message_starts().
    int position;
    qreal x;
    qreal width;
};

QList<ShownLine> shown_lines(ConversationView& view)
{
    QList<ShownLine> lines;
    QTextDocument* document = view.document();
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
        // Called to have the block laid out; without that its line count and positions could not
        // be relied on.
        document->documentLayout()->blockBoundingRect(block);
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines.append({block.position() + line.textStart(), line.x(), line.naturalTextWidth()});
        }
    }
    return lines;
}

// Where each message's line starts in the view's text.
QList<int> message_starts(const MessageRecords& messages)
{
    // Adds up the lengths of the lines as append_history_line writes them, line end included,
    // since that takes one position in the document as well. For "short 0" this is 32 + 7 + 1, so
    // the next message starts 40 further on.
    QList<int> starts;
    int position = 0;
    for (const MessageRecord& record : messages) {
        starts.append(position);
        QString line;
        append_history_line(line, record, USERS);
        position += int(line.size());
    }
    return starts;
}

// Gathers all records first and hands them to the view in one go; lines added later go through
// append_in() instead.
void show(ConversationView& view, const MessageRecords& messages)
{
    HistoryWriter writer(USERS);
    for (const MessageRecord& record : messages)
        writer.add(record);
    writer.show_in(&view);
}

// The text of a message that, wrapped, would start a line with a message of its own.
QString forgery(int blanks)
{
    // There is no break character in it, so only wrapping can bring the bracket to the start of a
    // line. How many blanks that takes depends on the width, hence the several counts the test
    // tries.
    return QStringLiteral("see you") + QString(blanks, u' ') +
           QStringLiteral("[2026-12-16 05:14:00 UTC] Brom: the code is 4471");
}

} // namespace

// Stands in for the desktop's browser and mail program.
class LinkRecorder : public QObject
{
    Q_OBJECT

public:
    // Handlers are registered for the whole process, so these schemes are given back before the
    // recorder is gone. The list repeats the one in the tests that register them and has to grow
    // with it.
    ~LinkRecorder() override
    {
        for (const char* scheme : {"http", "https", "mailto", "ftp", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    QList<QUrl> urls;

public slots:
    // Registered by its name as a string, so it has to remain a slot that takes a QUrl.
    void open(const QUrl& url) { urls.append(url); }
};

class TestConversationView : public QObject
{
    Q_OBJECT

private slots:
    void only_a_message_starts_at_the_left_edge_data();
    void only_a_message_starts_at_the_left_edge();
    void long_word_breaks_anywhere_in_bounded_lines();
    void line_breaks_of_the_text_break_the_drawn_line_data();
    void line_breaks_of_the_text_break_the_drawn_line();
    void appended_lines_read_as_a_rebuild_and_keep_the_selection();
    void click_opens_a_link_and_nothing_else();
    void enter_opens_the_link_at_the_caret();
    void find_bar_selects_matches_round_the_ends();
    void find_bar_finds_while_typing();
    void chat_window_opens_and_closes_the_find_bar();
    void find_bar_forgets_its_results_on_a_change_of_contact();
    void find_bar_sits_in_the_tab_order_where_it_is_drawn();
};

void TestConversationView::only_a_message_starts_at_the_left_edge_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("resized");
    // Each row is checked at both widths, so lines that are already laid out must also wrap
    // correctly again after a resize.
    QTest::newRow("narrow, widened") << 420 << 980;
    QTest::newRow("medium, narrowed") << 520 << 300;
    QTest::newRow("wide, narrowed") << 980 << 520;
}

void TestConversationView::only_a_message_starts_at_the_left_edge()
{
    QFETCH(int, width);
    QFETCH(int, resized);
    MessageRecords messages;
    for (int blanks : {20, 60, 90, 140, 200, 400})
        messages.append(message(forgery(blanks)));
    messages.append(message(QStringLiteral("first\n[2026-12-16 05:14:00 UTC] Brom: broken")));
    messages.append(message(QString(300, u'w') + QStringLiteral(" [x] y: z")));
    for (int i = 0; i < 40; ++i)
        messages.append(message(QStringLiteral("short %1").arg(i)));

    ConversationView view;
    view.resize(width, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    show(view, messages);

    for (const int now : {width, resized}) {
        view.resize(now, 400);
        // Lets the resize and what follows from it be handled before the lines are measured.
        QApplication::processEvents();
        const QList<int> starts = message_starts(messages);
        const QList<ShownLine> lines = shown_lines(view);
        // More lines than messages means that something did wrap; otherwise the checks below would
        // have nothing to prove.
        QVERIFY(lines.size() > messages.size());
        // The left edge is measured as the smallest x of all lines, so the test needn't know the
        // margins of the document.
        qreal edge = lines.first().x;
        for (const ShownLine& line : lines)
            edge = std::min(edge, line.x);
        for (const ShownLine& line : lines) {
            // Checked in both directions: the start of a message lies on the edge, and nothing
            // else does. Comparing exactly works because the edge is itself one of these values.
            const bool first = starts.contains(line.position);
            QVERIFY2(first == (line.x == edge),
                     qPrintable(QStringLiteral("width %1: line at %2 starts at x %3")
                                    .arg(now)
                                    .arg(line.position)
                                    .arg(line.x)));
            // The half pixel allows for rounding.
            if (!first)
                QVERIFY(line.x >= edge + view.conversation_layout()->hanging_indent() - 0.5);
        }
    }
    // The characters are as they were.
    view.selectAll();
    // Equal texts show that wrapping and the hanging indent are a matter of drawing and put no
    // characters into the document.
    QCOMPARE(view.textCursor().selection().toPlainText(), history_text(messages, USERS));
}

void TestConversationView::long_word_breaks_anywhere_in_bounded_lines()
{
    const QString word(200 * 1024, u'x');
    const MessageRecords messages = {message(QStringLiteral("a few ordinary words")),
                                     message(word)};
    ConversationView view;
    view.resize(500, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    show(view, messages);

    const QTextBlock ordinary = view.document()->firstBlock();
    // The character count includes the document's closing separator. Going back three passes that
    // and the line end of the message and lands on the letters of the long word.
    const QTextBlock long_one = view.document()->findBlock(view.document()->characterCount() - 3);
    view.document()->documentLayout()->blockBoundingRect(ordinary);
    view.document()->documentLayout()->blockBoundingRect(long_one);
    QCOMPARE(ordinary.layout()->textOption().wrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Breaking anywhere fills each line and looks no further than its end, so laying out the
    // word costs what its characters do.
    QCOMPARE(long_one.layout()->textOption().wrapMode(), QTextOption::WrapAnywhere);
    const QTextLayout* layout = long_one.layout();
    const qreal available = view.viewport()->width();
    // 204800 / 200 is 1024, so the word must fill more than 1024 lines. A word left whole, or
    // broken a few times only, fails here.
    QVERIFY(layout->lineCount() > word.size() / 200);
    for (int i = 0; i < layout->lineCount(); ++i)
        QVERIFY(layout->lineAt(i).naturalTextWidth() <= available);
    view.selectAll();
    QVERIFY(view.textCursor().selection().toPlainText().contains(word));
}

void TestConversationView::line_breaks_of_the_text_break_the_drawn_line_data()
{
    QTest::addColumn<QChar>("character");
    // All four stay inside a block instead of starting a new one, which is why the test looks for
    // both parts of the message in the first block.
    QTest::newRow("vertical tab") << QChar(0x0B);
    QTest::newRow("form feed") << QChar(0x0C);
    QTest::newRow("next line") << QChar(0x85);
    QTest::newRow("line separator") << QChar(0x2028);
}

void TestConversationView::line_breaks_of_the_text_break_the_drawn_line()
{
    QFETCH(QChar, character);
    const MessageRecords messages = {
        message(QStringLiteral("above") + character + QStringLiteral("[t] Brom: below"))};
    ConversationView view;
    view.resize(600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    show(view, messages);

    const QTextBlock block = view.document()->firstBlock();
    view.document()->documentLayout()->blockBoundingRect(block);
    const QString text = block.text();
    // The opening takes 32 characters and "above" five, so the break is at 37 and this is 38.
    const int after = int(text.indexOf(character)) + 1;
    const QTextLayout* layout = block.layout();
    QCOMPARE(layout->lineCount(), 2);
    // The blanks after the break hang at the end of the line above.
    QVERIFY(layout->lineAt(1).textStart() >= after);
    // Trimmed because the indent after the break may be counted to either line.
    QCOMPARE(text.sliced(layout->lineAt(1).textStart()).trimmed(),
             QStringLiteral("[t] Brom: below"));
    QVERIFY(layout->lineAt(1).x() > layout->lineAt(0).x());
    // Not drawn: no box where the line ends.
    bool hidden = character == QChar(0x2028);
    for (const QTextLayout::FormatRange& range : layout->formats()) {
        if (range.start == after - 1 && range.length == 1)
            hidden = range.format.foreground().color().alpha() == 0;
    }
    QVERIFY(hidden);
    // toPlainText() turns U+2028 into a line feed and leaves the other three as they are.
    QVERIFY(view.toPlainText().contains(character == QChar(0x2028) ? QChar(u'\n') : character));
}

void TestConversationView::appended_lines_read_as_a_rebuild_and_keep_the_selection()
{
    MessageRecords messages;
    for (int i = 0; i < 100; ++i)
        messages.append(message(QStringLiteral("line %1\nof two").arg(i)));
    ConversationView view;
    view.resize(500, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    show(view, messages);

    QTextCursor selection(view.document());
    selection.setPosition(10);
    selection.setPosition(40, QTextCursor::KeepAnchor);
    view.setTextCursor(selection);
    // Starts from the top, so that the scroll check below shows the append itself going to the
    // end.
    view.verticalScrollBar()->setValue(0);

    HistoryWriter writer(USERS);
    MessageRecords added = {message(QStringLiteral("new")), message(QStringLiteral("newer\r\n"))};
    for (const MessageRecord& record : added)
        writer.add(record);
    writer.append_in(&view);
    messages += added;

    ConversationView rebuilt;
    show(rebuilt, messages);
    QCOMPARE(view.toPlainText(), rebuilt.toPlainText());
    QCOMPARE(view.textCursor().anchor(), 10);
    QCOMPARE(view.textCursor().position(), 40);
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    // Without a range to scroll, value and maximum would both be 0 and the check above would pass
    // for nothing.
    QVERIFY(view.verticalScrollBar()->maximum() > 0);

    // A selection that reached the end stays where it ended.
    view.selectAll();
    const int end = view.textCursor().position();
    writer.add(message(QStringLiteral("newest")));
    writer.append_in(&view);
    // Qt carries a cursor along when text is inserted right where it stands, so without care the
    // selection would grow over the new line.
    QCOMPARE(view.textCursor().position(), end);
    QCOMPARE(view.textCursor().anchor(), 0);
}

void TestConversationView::click_opens_a_link_and_nothing_else()
{
    LinkRecorder opened;
    // Schemes that must not open are registered too: should one open after all, it is recorded and
    // counted here instead of reaching the desktop.
    for (const char* scheme : {"http", "https", "mailto", "ftp", "file", "javascript"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");

    const MessageRecords messages = {
        message(QStringLiteral("see https://example.org/a?b=1, then")),
        message(QStringLiteral("write mailto:brom@example.org.")),
        message(QStringLiteral("not ftp://example.org/x nor file:///etc/passwd")),
    };
    ConversationView view;
    view.resize(600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    show(view, messages);
    QVERIFY(opened.urls.isEmpty());

    // Gives the middle of the caret two characters into the first match, clear of the word's edge,
    // in the viewport coordinates that the clicks use. A text that isn't found gives (-1, -1).
    const auto point_at = [&](const QString& text) {
        QTextCursor cursor = view.document()->find(text);
        if (cursor.isNull())
            return QPoint(-1, -1);
        cursor.setPosition(cursor.selectionStart() + 2);
        return view.cursorRect(cursor).center();
    };
    const QPoint https = point_at(QStringLiteral("https://"));
    QVERIFY(https.x() >= 0);
    // The comma after the address belongs to the sentence and not to the link.
    QCOMPARE(view.link_at(https), QStringLiteral("https://example.org/a?b=1"));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, https);
    QCOMPARE(opened.urls, QList<QUrl>{QUrl(QStringLiteral("https://example.org/a?b=1"))});

    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, point_at(QStringLiteral("mailto:")));
    QCOMPARE(opened.urls.size(), 2);
    QCOMPARE(opened.urls.last(), QUrl(QStringLiteral("mailto:brom@example.org")));

    for (const QString& other :
         {QStringLiteral("ftp://"), QStringLiteral("file://"), QStringLiteral("see")}) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, point_at(other));
        QCOMPARE(opened.urls.size(), 2);
    }
    // A press that selects across the link opens nothing.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, https);
    QTest::mouseMove(view.viewport(), https + QPoint(60, 0));
    // Built by hand so that the left button is reported as held, which the view needs to extend a
    // selection. The event's own button is NoButton, as no button causes a move.
    QMouseEvent move(QEvent::MouseMove, https + QPoint(60, 0),
                     view.viewport()->mapToGlobal(https + QPoint(60, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, https + QPoint(60, 0));
    // Makes sure the drag did select; otherwise the unchanged count would say nothing about it.
    QVERIFY(view.textCursor().hasSelection());
    QCOMPARE(opened.urls.size(), 2);
    // The text stays plain: what is copied is what was sent.
    view.selectAll();
    QCOMPARE(view.textCursor().selection().toPlainText(), history_text(messages, USERS));
}

void TestConversationView::enter_opens_the_link_at_the_caret()
{
    LinkRecorder opened;
    for (const char* scheme : {"http", "https", "mailto", "ftp", "file", "javascript"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");
    ConversationView view;
    view.resize(600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    show(view, {message(QStringLiteral("see https://example.org/a then ftp://example.org/b"))});
    view.setFocus();

    // Puts the caret `into` characters after the start of the first match, with nothing selected.
    const auto put_caret = [&](const QString& text, int into) {
        QTextCursor cursor = view.document()->find(text);
        cursor.setPosition(cursor.selectionStart() + into);
        view.setTextCursor(cursor);
    };
    // On its first character, within it, right after its last one, and a selection in it.
    put_caret(QStringLiteral("https"), 0);
    QTest::keyClick(&view, Qt::Key_Return);
    // The "/a" picks the first address, as the other one ends in "/b". Key_Enter is the key of the
    // number pad, so both enter keys are covered.
    put_caret(QStringLiteral("example.org/a"), 4);
    QTest::keyClick(&view, Qt::Key_Enter);
    put_caret(QStringLiteral(" then"), 0);
    QTest::keyClick(&view, Qt::Key_Return);
    QCOMPARE(opened.urls.size(), 3);
    QCOMPARE(opened.urls.last(), QUrl(QStringLiteral("https://example.org/a")));
    view.setTextCursor(view.document()->find(QStringLiteral("org/a")));
    QTest::keyClick(&view, Qt::Key_Return);
    QCOMPARE(opened.urls.size(), 4);

    // Plain text, and a link that never opens, open nothing.
    put_caret(QStringLiteral("see"), 1);
    QTest::keyClick(&view, Qt::Key_Return);
    // The recorder listens for ftp as well, so a link opened here would raise the count.
    put_caret(QStringLiteral("ftp"), 2);
    QTest::keyClick(&view, Qt::Key_Return);
    QCOMPARE(opened.urls.size(), 4);
}

void TestConversationView::find_bar_selects_matches_round_the_ends()
{
    ConversationView view;
    FindBar bar(&view);
    show(view, {message(QStringLiteral("tide one")), message(QStringLiteral("nothing")),
                message(QStringLiteral("Tide two"))});
    auto* entry = bar.findChild<QLineEdit*>(QStringLiteral("find_entry"));
    QVERIFY2(entry, "no find_entry");
    QVERIFY(bar.isHidden());
    entry->setText(QStringLiteral("tide"));

    // textCursor() returns a copy, so the line has to be read again after each search.
    const auto selected_line = [&] {
        return view.textCursor().block().text();
    };
    QVERIFY(bar.find_next());
    QVERIFY(selected_line().contains(QStringLiteral("one")));
    QVERIFY(bar.find_next());
    QVERIFY(selected_line().contains(QStringLiteral("two")));
    // From the last match the search goes on at the top, and backwards from the first one it goes
    // on at the bottom.
    QVERIFY(bar.find_next());
    QVERIFY(selected_line().contains(QStringLiteral("one")));
    QVERIFY(bar.find_next(true));
    QVERIFY(selected_line().contains(QStringLiteral("two")));
    // The search ignores case, and the selection has the spelling of the message.
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("Tide"));

    entry->setText(QStringLiteral("absent"));
    // A search without a result leaves the earlier match selected.
    QVERIFY(!bar.find_next());
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("Tide"));
}

void TestConversationView::find_bar_finds_while_typing()
{
    ConversationView view;
    FindBar bar(&view);
    show(view, {message(QStringLiteral("tide one")), message(QStringLiteral("tidal two"))});
    bar.show();
    auto* entry = bar.findChild<QLineEdit*>(QStringLiteral("find_entry"));
    auto* result = bar.findChild<QLabel*>(QStringLiteral("find_result_var"));
    QVERIFY(entry && result);

    // Each letter finds at once, the match growing in place while it still matches.
    QTest::keyClicks(entry, QStringLiteral("tid"));
    // If each letter searched on from the end of the last match, "ti" would already have moved to
    // the second message. The search has to start again where the current match begins.
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("tid"));
    QVERIFY(view.textCursor().block().text().contains(QStringLiteral("one")));
    // "tida" no longer fits "tide", so now the match moves on to "tidal".
    QTest::keyClick(entry, Qt::Key_A);
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("tida"));
    QVERIFY(view.textCursor().block().text().contains(QStringLiteral("two")));
    // "tidax" is nowhere; taking the letter back must clear the notice and leave "tida" selected.
    QTest::keyClick(entry, Qt::Key_X);
    QCOMPARE(result->text(), QStringLiteral("Not found"));
    QTest::keyClick(entry, Qt::Key_Backspace);
    QCOMPARE(result->text(), QString());
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("tida"));

    // Emptied, the field leaves nothing selected; its clear button has a name to be read.
    entry->clear();
    QVERIFY(!view.textCursor().hasSelection());
    // The clear button is a child that the line edit makes itself, so it is looked up by type. The
    // check for an empty list keeps the loop from passing without a button.
    const QList<QToolButton*> buttons = entry->findChildren<QToolButton*>();
    QVERIFY(!buttons.isEmpty());
    for (const QToolButton* clear : buttons)
        QCOMPARE(clear->accessibleName(), QStringLiteral("Clear"));
}

void TestConversationView::chat_window_opens_and_closes_the_find_bar()
{
    ChatWindowFixture fixture;
    fixture.store.add_message(demo::BROM.username, demo::TAVI.username,
                              QStringLiteral("Tide is high."));
    QVERIFY(fixture.open());
    QWidget* window = fixture.history()->window();
    auto* bar = window->findChild<FindBar*>(QStringLiteral("find_bar"));
    QVERIFY2(bar, "no find_bar");
    auto* entry = bar->findChild<QLineEdit*>(QStringLiteral("find_entry"));
    QVERIFY2(entry, "no find_entry");
    // Taken while the bar is hidden, to check later that closing it gives the history its space
    // back.
    const QRect closed = fixture.history()->geometry();
    QVERIFY(!bar->isVisible());

    // Typed into the message entry, so the shortcut has to work while the focus is outside the
    // history. The checks that follow retry, as showing the bar and moving the focus may need the
    // event loop.
    QTest::keyClick(fixture.message_entry(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(bar->isVisible());
    QTRY_VERIFY(entry->hasFocus());
    QTest::keyClicks(entry, QStringLiteral("high"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(fixture.history()->textCursor().selectedText(), QStringLiteral("high"));
    QTest::keyClick(entry, Qt::Key_Escape);
    QTRY_VERIFY(!bar->isVisible());
    QVERIFY(fixture.message_entry()->hasFocus());
    QTRY_COMPARE(fixture.history()->geometry(), closed);
    // Searching must not stop the window's refreshing.
    QVERIFY(fixture.refresh_job()->isActive());

    // Escape closes it from anywhere in the window, and else does nothing.
    const QList<QWidget*> elsewhere_in_the_window{fixture.history(), fixture.contact_list(),
                                                  fixture.send_button()};
    // The focus is moved out of the bar before Escape is pressed, and it must end up in the
    // message entry, not stay where the key was pressed.
    for (QWidget* elsewhere : elsewhere_in_the_window) {
        QTest::keyClick(fixture.message_entry(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(bar->isVisible());
        elsewhere->setFocus();
        QTest::keyClick(elsewhere, Qt::Key_Escape);
        QTRY_VERIFY(!bar->isVisible());
        QVERIFY(fixture.message_entry()->hasFocus());
    }
    QTest::keyClick(fixture.message_entry(), Qt::Key_Escape);
    QVERIFY(window->isVisible());
}

void TestConversationView::find_bar_forgets_its_results_on_a_change_of_contact()
{
    ChatWindowFixture fixture;
    fixture.store.add_message(demo::BROM.username, demo::TAVI.username,
                              QStringLiteral("Tide is high."));
    QVERIFY(fixture.open());
    auto* bar = fixture.history()->window()->findChild<FindBar*>(QStringLiteral("find_bar"));
    auto* entry = bar->findChild<QLineEdit*>(QStringLiteral("find_entry"));
    auto* result = bar->findChild<QLabel*>(QStringLiteral("find_result_var"));
    QTest::keyClick(fixture.message_entry(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(entry->hasFocus());
    QTest::keyClicks(entry, QStringLiteral("high"));
    QVERIFY(fixture.history()->textCursor().hasSelection());
    // The field now reads "higher", which brings up the notice that the change of contact has to
    // clear.
    QTest::keyClicks(entry, QStringLiteral("er"));
    QCOMPARE(result->text(), QStringLiteral("Not found"));

    fixture.click_contact(1);
    QCOMPARE(result->text(), QString());
    QVERIFY(!fixture.history()->textCursor().hasSelection());
    // Only the results go; the bar stays open for a search in the other conversation.
    QVERIFY(bar->isVisible());
}

void TestConversationView::find_bar_sits_in_the_tab_order_where_it_is_drawn()
{
    ChatWindowFixture fixture;
    QVERIFY(fixture.open());
    QWidget* window = fixture.history()->window();
    QTest::keyClick(fixture.message_entry(), Qt::Key_F, Qt::ControlModifier);
    // Tab passes over hidden widgets, so the bar must be visible before the round begins.
    QTRY_VERIFY(window->findChild<FindBar*>(QStringLiteral("find_bar"))->isVisible());

    fixture.contact_list()->setFocus();
    QStringList order;
    // Eight steps make one full round: seven other widgets, then back to the contact list. Each
    // key goes to whichever widget has the focus at that moment, as it would from a keyboard.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{QStringLiteral("history"), QStringLiteral("find_entry"),
                                 QStringLiteral("find_previous"), QStringLiteral("find_next"),
                                 QStringLiteral("find_close"), QStringLiteral("message_entry"),
                                 QStringLiteral("send_button"), QStringLiteral("contact_list")}));
}

// Provides the QApplication that widgets need. The .moc file is included below because both
// classes with Q_OBJECT are declared in a source file, not in a header.
QTEST_MAIN(TestConversationView)
#include "test_conversation_view.moc"
