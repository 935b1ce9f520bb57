// SPDX-License-Identifier: MIT

// The conversation view written in pieces must show exactly what one setPlainText() of the whole
// text shows.
#include "ui/conversation_text.h"
#include "ui/history_writer.h"

#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocumentFragment>

namespace {

const UserDirectory USERS = {
    {QStringLiteral("tolvane"),
     {QStringLiteral("tolvane"), QStringLiteral("pw"), QStringLiteral("Tavi")}},
};

MessageRecord message(const QString& sender, const QString& text)
{
    MessageRecord record;
    record.sender = MessageField::from_text(sender);
    record.text = MessageField::from_text(text);
    record.timestamp = MessageField::from_text(QStringLiteral("2026-12-16 07:40:00 UTC"));
    return record;
}

} // namespace

class TestHistoryWriter : public QObject
{
    Q_OBJECT

private slots:
    void shows_what_the_whole_text_shows_data();
    void shows_what_the_whole_text_shows();
    void copies_as_lines_in_few_blocks();
    void long_word_has_a_block_of_its_own();
    void long_message_has_a_block_of_its_own();
};

void TestHistoryWriter::shows_what_the_whole_text_shows_data()
{
    QTest::addColumn<MessageRecords>("messages");

    QTest::newRow("none") << MessageRecords{};
    QTest::newRow("one") << MessageRecords{
        message(QStringLiteral("tolvane"), QStringLiteral("Hi"))};
    QTest::newRow("breaks inside a text")
        << MessageRecords{message(QStringLiteral("x"), QStringLiteral("a\r\nb\rc\nd\u2029e")),
                          message(QStringLiteral("tolvane"), QStringLiteral("\r"))};
    // Many pieces, each ending where a line ends with a carriage return before it.
    MessageRecords many;
    for (int i = 0; i < 3000; ++i)
        many.append(message(i % 2 ? QStringLiteral("tolvane") : QStringLiteral("mosswren58"),
                            QString(100 + i % 7, QChar(u'a' + i % 26)) + u'\r'));
    QTest::newRow("many pieces") << many;
}

void TestHistoryWriter::shows_what_the_whole_text_shows()
{
    QFETCH(MessageRecords, messages);
    QPlainTextEdit expected;
    expected.setPlainText(history_text(messages, USERS));

    QPlainTextEdit view;
    view.setPlainText(QStringLiteral("What was there before\nis gone."));
    HistoryWriter writer(USERS);
    for (const MessageRecord& record : messages)
        writer.add(record);
    writer.show_in(&view);

    QCOMPARE(view.toPlainText(), expected.toPlainText());
    QVERIFY(!view.document()->isUndoAvailable());

    // Shown once: the writer starts afresh.
    writer.show_in(&view);
    QCOMPARE(view.toPlainText(), QString());
}

// Lines share blocks, which the document keeps a layout for each of; what is copied still has
// one line feed after each message.
void TestHistoryWriter::copies_as_lines_in_few_blocks()
{
    MessageRecords messages;
    for (int i = 0; i < 1000; ++i)
        messages.append(message(QStringLiteral("tolvane"), QString::number(i)));

    QPlainTextEdit view;
    HistoryWriter writer(USERS);
    for (const MessageRecord& record : messages)
        writer.add(record);
    writer.show_in(&view);

    QVERIFY2(view.document()->blockCount() <= 1000 / 16,
             qPrintable(QString::number(view.document()->blockCount())));
    view.selectAll();
    QCOMPARE(view.textCursor().selection().toPlainText(), history_text(messages, USERS));
}

// Only the lines of a message with a long word break anywhere: it has a block to itself.
void TestHistoryWriter::long_word_has_a_block_of_its_own()
{
    const QString word(5000, u'w');
    const MessageRecords messages = {message(QStringLiteral("tolvane"), QStringLiteral("before")),
                                     message(QStringLiteral("tolvane"), word),
                                     message(QStringLiteral("tolvane"), QStringLiteral("after")),
                                     message(QStringLiteral("tolvane"), QStringLiteral("more"))};
    QPlainTextEdit view;
    HistoryWriter writer(USERS);
    for (const MessageRecord& record : messages)
        writer.add(record);
    writer.show_in(&view);

    QCOMPARE(view.document()->blockCount(), 4);
    QVERIFY(view.document()->findBlockByNumber(1).text().endsWith(word));
    QVERIFY(view.document()->findBlockByNumber(2).text().contains(QStringLiteral("more")));
    QCOMPARE(view.toPlainText(), history_text(messages, USERS));
}

// However many words, a long message has a block of its own: the view lays out a whole block
// when any of it comes into sight.
void TestHistoryWriter::long_message_has_a_block_of_its_own()
{
    const QString words = QStringLiteral("tide ").repeated(1000);
    MessageRecords messages;
    for (int i = 0; i < 4; ++i)
        messages.append(message(QStringLiteral("tolvane"), words));
    QPlainTextEdit view;
    HistoryWriter writer(USERS);
    for (const MessageRecord& record : messages)
        writer.add(record);
    writer.show_in(&view);

    QCOMPARE(view.document()->blockCount(), 5);
    QCOMPARE(view.toPlainText(), history_text(messages, USERS));
}

QTEST_MAIN(TestHistoryWriter)
#include "test_history_writer.moc"
