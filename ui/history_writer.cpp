// SPDX-License-Identifier: MIT

#include "ui/history_writer.h"

#include "ui/conversation_text.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// Bytes in a piece before the next begins: small beside a long conversation, large enough that
// the view takes the text in few calls. The pieces wait as UTF-8, half the size of the
// document's own UTF-16 for most text, which lowers the peak while the document is made.
constexpr qsizetype PIECE_BYTES = 64 * 1024;

// Messages that share one block of the document. The document keeps a layout object for every
// block once the view's width changes, about 300 bytes each whether the block is on screen or
// not; lines within a block are parted by a line separator, which breaks the line just as a
// paragraph break does and reads back as a line feed.
constexpr qsizetype LINES_PER_BLOCK = 32;
constexpr char LINE_SEPARATOR[] = "\u2028";

} // namespace

HistoryWriter::HistoryWriter(const UserDirectory& users)
    : users(users)
{}

void HistoryWriter::add(const MessageRecord& record)
{
    // A piece ends only where a block does, so that no line break is split between two pieces.
    if (pieces.isEmpty() || (pieces.last().size() >= PIECE_BYTES && lines % LINES_PER_BLOCK == 0)) {
        pieces.append(QByteArray());
        pieces.last().reserve(PIECE_BYTES + 1024);
    }
    QByteArray& piece = pieces.last();
    // The line feed that ends the previous line parts blocks only after every few lines.
    if (lines % LINES_PER_BLOCK != 0) {
        piece.chop(1);
        piece += LINE_SEPARATOR;
    }
    line.clear();
    append_history_line(line, record, users);
    piece += line.toUtf8();
    ++lines;
}

void HistoryWriter::show_in(QPlainTextEdit* view)
{
    // What QTextDocument::setPlainText() does, a piece at a time. Given to the document
    // itself: the view's own setPlainText() then sets the plain text's one format over all of
    // it once more, which costs an eighth of the rebuild.
    QTextDocument* document = view->document();
    const bool undo = document->isUndoRedoEnabled();
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    document->clear();
    for (QByteArray& piece : pieces) {
        cursor.insertText(QString::fromUtf8(piece));
        piece = QByteArray();
    }
    cursor.endEditBlock();
    document->setUndoRedoEnabled(undo);
    pieces.clear();
    lines = 0;
}

void HistoryWriter::append_in(QPlainTextEdit* view)
{
    // A cursor of its own, so that the view's cursor and the selection it holds stay.
    QTextDocument* document = view->document();
    const bool undo = document->isUndoRedoEnabled();
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (QByteArray& piece : pieces) {
        cursor.insertText(QString::fromUtf8(piece));
        piece = QByteArray();
    }
    cursor.endEditBlock();
    document->setUndoRedoEnabled(undo);
    pieces.clear();
    lines = 0;
    QScrollBar* scroll_bar = view->verticalScrollBar();
    scroll_bar->setValue(scroll_bar->maximum());
}
