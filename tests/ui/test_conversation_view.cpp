// SPDX-License-Identifier: MIT

// The conversation view as it is laid out and used: a message's lines after its first hang by
// an indent, whatever the text holds and however wide the view is; a long word is broken
// anywhere; appended lines read as a rebuild's; links open on a click only; the find bar.

#include "tests/ui/chat_window_fixture.h"
#include "ui/conversation_layout.h"
#include "ui/conversation_text.h"
#include "ui/conversation_view.h"
#include "ui/find_bar.h"
#include "ui/history_writer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>

namespace {

const UserDirectory USERS = {
    {QStringLiteral("mosswren58"),
     {QStringLiteral("mosswren58"), QStringLiteral("pw"), QStringLiteral("Brom")}},
};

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
    int position;
    qreal x;
    qreal width;
};

QList<ShownLine> shown_lines(ConversationView& view)
{
    QList<ShownLine> lines;
    QTextDocument* document = view.document();
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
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
    return QStringLiteral("see you") + QString(blanks, u' ') +
           QStringLiteral("[2026-12-16 05:14:00 UTC] Brom: the code is 4471");
}

} // namespace

// Stands in for the desktop's browser and mail program.
class LinkRecorder : public QObject
{
    Q_OBJECT

public:
    ~LinkRecorder() override
    {
        for (const char* scheme : {"http", "https", "mailto", "ftp", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    QList<QUrl> urls;

public slots:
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
    void find_bar_selects_matches_round_the_ends();
    void chat_window_opens_and_closes_the_find_bar();
};

void TestConversationView::only_a_message_starts_at_the_left_edge_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("resized");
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
        QApplication::processEvents();
        const QList<int> starts = message_starts(messages);
        const QList<ShownLine> lines = shown_lines(view);
        QVERIFY(lines.size() > messages.size());
        qreal edge = lines.first().x;
        for (const ShownLine& line : lines)
            edge = std::min(edge, line.x);
        for (const ShownLine& line : lines) {
            const bool first = starts.contains(line.position);
            QVERIFY2(first == (line.x == edge),
                     qPrintable(QStringLiteral("width %1: line at %2 starts at x %3")
                                    .arg(now)
                                    .arg(line.position)
                                    .arg(line.x)));
            if (!first)
                QVERIFY(line.x >= edge + view.conversation_layout()->hanging_indent() - 0.5);
        }
    }
    // The characters are as they were.
    view.selectAll();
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
    const QTextBlock long_one = view.document()->findBlock(view.document()->characterCount() - 3);
    view.document()->documentLayout()->blockBoundingRect(ordinary);
    view.document()->documentLayout()->blockBoundingRect(long_one);
    QCOMPARE(ordinary.layout()->textOption().wrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Breaking anywhere fills each line and looks no further than its end, so laying out the
    // word costs what its characters do.
    QCOMPARE(long_one.layout()->textOption().wrapMode(), QTextOption::WrapAnywhere);
    const QTextLayout* layout = long_one.layout();
    const qreal available = view.viewport()->width();
    QVERIFY(layout->lineCount() > word.size() / 200);
    for (int i = 0; i < layout->lineCount(); ++i)
        QVERIFY(layout->lineAt(i).naturalTextWidth() <= available);
    view.selectAll();
    QVERIFY(view.textCursor().selection().toPlainText().contains(word));
}

void TestConversationView::line_breaks_of_the_text_break_the_drawn_line_data()
{
    QTest::addColumn<QChar>("character");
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
    const int after = int(text.indexOf(character)) + 1;
    const QTextLayout* layout = block.layout();
    QCOMPARE(layout->lineCount(), 2);
    // The blanks after the break hang at the end of the line above.
    QVERIFY(layout->lineAt(1).textStart() >= after);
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
    QVERIFY(view.verticalScrollBar()->maximum() > 0);

    // A selection that reached the end stays where it ended.
    view.selectAll();
    const int end = view.textCursor().position();
    writer.add(message(QStringLiteral("newest")));
    writer.append_in(&view);
    QCOMPARE(view.textCursor().position(), end);
    QCOMPARE(view.textCursor().anchor(), 0);
}

void TestConversationView::click_opens_a_link_and_nothing_else()
{
    LinkRecorder opened;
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

    const auto point_at = [&](const QString& text) {
        QTextCursor cursor = view.document()->find(text);
        if (cursor.isNull())
            return QPoint(-1, -1);
        cursor.setPosition(cursor.selectionStart() + 2);
        return view.cursorRect(cursor).center();
    };
    const QPoint https = point_at(QStringLiteral("https://"));
    QVERIFY(https.x() >= 0);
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
    QMouseEvent move(QEvent::MouseMove, https + QPoint(60, 0),
                     view.viewport()->mapToGlobal(https + QPoint(60, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, https + QPoint(60, 0));
    QVERIFY(view.textCursor().hasSelection());
    QCOMPARE(opened.urls.size(), 2);
    // The text stays plain: what is copied is what was sent.
    view.selectAll();
    QCOMPARE(view.textCursor().selection().toPlainText(), history_text(messages, USERS));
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

    const auto selected_line = [&] {
        return view.textCursor().block().text();
    };
    QVERIFY(bar.find_next());
    QVERIFY(selected_line().contains(QStringLiteral("one")));
    QVERIFY(bar.find_next());
    QVERIFY(selected_line().contains(QStringLiteral("two")));
    QVERIFY(bar.find_next());
    QVERIFY(selected_line().contains(QStringLiteral("one")));
    QVERIFY(bar.find_next(true));
    QVERIFY(selected_line().contains(QStringLiteral("two")));
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("Tide"));

    entry->setText(QStringLiteral("absent"));
    QVERIFY(!bar.find_next());
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("Tide"));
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
    const QRect closed = fixture.history()->geometry();
    QVERIFY(!bar->isVisible());

    QTest::keyClick(fixture.message_entry(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(bar->isVisible());
    QTRY_VERIFY(entry->hasFocus());
    QTest::keyClicks(entry, QStringLiteral("high"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(fixture.history()->textCursor().selectedText(), QStringLiteral("high"));
    QTest::keyClick(entry, Qt::Key_Escape);
    QTRY_VERIFY(!bar->isVisible());
    QVERIFY(fixture.history()->hasFocus());
    QTRY_COMPARE(fixture.history()->geometry(), closed);
    QVERIFY(fixture.refresh_job()->isActive());
}

QTEST_MAIN(TestConversationView)
#include "test_conversation_view.moc"
