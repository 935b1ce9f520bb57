// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "protocol/message_record.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QPlainTextEdit;
class QTextCursor;

// The text of the conversation view, written message by message as a response is read and
// shown in one go once it is known to be wanted. The text waits in pieces of moderate size,
// each let go of as soon as the view has taken it, so that a long conversation is never held
// twice over as one string beside the view's own copy.
class HistoryWriter
{
public:
    // `users` must outlive the writer.
    explicit HistoryWriter(const UserDirectory& users);

    // Appends the line of `record`.
    void add(const MessageRecord& record);

    // Replaces the whole text of `view` with the lines added, as one change, as setPlainText()
    // would, and empties the writer.
    void show_in(QPlainTextEdit* view);
    // Appends the lines added to the end of `view`, which shows the lines of the messages
    // before them, as one change; scrolls the view to its end, keeps the user's selection and
    // empties the writer. The text before is neither laid out nor drawn again.
    void append_in(QPlainTextEdit* view);

private:
    // Inserts the pieces at `cursor`, after deleting all text if `replace`, as one change that
    // the view cannot undo, and empties the writer.
    void insert_at(QTextCursor& cursor, QPlainTextEdit* view, bool replace);

    const UserDirectory& users;
    QList<QByteArray> pieces;
    // The line being written, its buffer kept from one message to the next.
    QString line;
    // Lines in the block being written, and whether its last line has a block of its own.
    qsizetype block_lines = 0;
    bool last_alone = false;
};
