// SPDX-License-Identifier: MIT

#include "ui/history_writer.h"

#include "ui/conversation_text.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// Characters in a piece before the next begins: small beside a long conversation, large enough
// that the view takes the text in few calls.
constexpr qsizetype PIECE_CHARACTERS = 64 * 1024;

} // namespace

HistoryWriter::HistoryWriter(const UserDirectory& users)
    : users(users)
{}

void HistoryWriter::add(const MessageRecord& record)
{
    // A piece ends only where a line does, so that no line break is split between two pieces.
    if (pieces.isEmpty() || pieces.last().size() >= PIECE_CHARACTERS) {
        pieces.append(QString());
        pieces.last().reserve(PIECE_CHARACTERS + 256);
    }
    append_history_line(pieces.last(), record, users);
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
    for (QString& piece : pieces) {
        cursor.insertText(piece);
        piece = QString();
    }
    cursor.endEditBlock();
    document->setUndoRedoEnabled(undo);
    pieces.clear();
}
