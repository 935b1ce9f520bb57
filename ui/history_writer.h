// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "protocol/message_record.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QPlainTextEdit;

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
    // Adds the lines added to the end of `view`, scrolls it to its end and empties the writer;
    // what the user has selected in the view stays selected.
    void append_in(QPlainTextEdit* view);

private:
    const UserDirectory& users;
    QList<QByteArray> pieces;
    // The line being written, its buffer kept from one message to the next.
    QString line;
    qsizetype lines = 0;
};
