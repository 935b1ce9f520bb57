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

// Characters of a message beyond which it has a block of its own: a few lines of a wide window.
constexpr qsizetype LONG_LINE = 2000;

} // namespace

HistoryWriter::HistoryWriter(const UserDirectory& users)
    : users(users)
{}

void HistoryWriter::add(const MessageRecord& record)
{
    line.clear();
    append_history_line(line, record, users);
    // A long message has a block of its own, so that a block in sight is never laid out for
    // long, and one with a long word so that only its lines break anywhere.
    const bool alone = line.size() > LONG_LINE || has_long_word(line);
    const bool join = block_lines > 0 && block_lines < LINES_PER_BLOCK && !alone && !last_alone;
    last_alone = alone;
    // A piece ends only where a block does, so that no line break is split between two pieces.
    if (pieces.isEmpty() || (!join && pieces.last().size() >= PIECE_BYTES)) {
        pieces.append(QByteArray());
        pieces.last().reserve(PIECE_BYTES + 1024);
    }
    QByteArray& piece = pieces.last();
    // The line feed that ends the previous line parts blocks only after every few lines.
    if (join) {
        piece.chop(1);
        piece += LINE_SEPARATOR;
        ++block_lines;
    } else {
        block_lines = 1;
    }
    piece += line.toUtf8();
}

void HistoryWriter::show_in(QPlainTextEdit* view)
{
    // What QTextDocument::setPlainText() does, a piece at a time. Given to the document
    // itself: the view's own setPlainText() then sets the plain text's one format over all of
    // it once more, which costs an eighth of the rebuild.
    QTextCursor cursor(view->document());
    insert_at(cursor, view, true);
}

void HistoryWriter::append_in(QPlainTextEdit* view)
{
    QTextDocument* document = view->document();
    const QTextCursor selection = view->textCursor();
    const int anchor = selection.anchor();
    const int position = selection.position();
    // Set there: moving a cursor to the end would lay out the block it starts in first.
    QTextCursor cursor(document);
    cursor.setPosition(document->characterCount() - 1);
    insert_at(cursor, view, false);
    // A cursor at the end moves on with the new text; the user's stays where it was.
    if (view->textCursor().anchor() != anchor || view->textCursor().position() != position) {
        QTextCursor kept(document);
        kept.setPosition(anchor);
        kept.setPosition(position, QTextCursor::KeepAnchor);
        view->setTextCursor(kept);
    }
    QScrollBar* scroll_bar = view->verticalScrollBar();
    scroll_bar->setValue(scroll_bar->maximum());
}

void HistoryWriter::insert_at(QTextCursor& cursor, QPlainTextEdit* view, bool replace)
{
    QTextDocument* document = view->document();
    // Turning undo off copies the document's whole text once more, even when it is off already.
    const bool undo = document->isUndoRedoEnabled();
    if (undo)
        document->setUndoRedoEnabled(false);
    cursor.beginEditBlock();
    if (replace)
        document->clear();
    for (QByteArray& piece : pieces) {
        cursor.insertText(QString::fromUtf8(piece));
        piece = QByteArray();
    }
    cursor.endEditBlock();
    if (undo)
        document->setUndoRedoEnabled(true);
    pieces.clear();
    block_lines = 0;
    last_alone = false;
}
