// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "protocol/message_field.h"
#include "protocol/message_record.h"

#include <QString>
#include <QStringList>
#include <QStringView>

// How the chat window puts users and message records into words. Pure functions of their
// arguments: no widget and no server is needed to use or to test them.

// How every message's first line begins in the view, and no other line: the conversation's
// layout finds the messages by it.
inline constexpr char16_t MESSAGE_START = u'[';

// "Nickname (@username)", as the header, the contact list and the conversation title show a
// user.
QString display_name(const User& user);

// Compares in the order of Unicode code points, which for strings with characters beyond the
// Basic Multilingual Plane differs from the order of their UTF-16 code units.
bool code_point_less(QStringView a, QStringView b);

// The usernames of every account but `current_username`, in code point order: the rows of the
// contact list.
QStringList contact_usernames(const UserDirectory& users, const QString& current_username);

// How a member of a message record reads in the view: text as it is, nothing for an absent or
// null member, and any other value as its JSON text.
QString member_text(const MessageField& field);

// The sender as the view names it: the nickname of a known username, an unknown username as it
// is, "(unknown)" for an absent or null sender, and any other value as its JSON text.
QString sender_name(const MessageField& sender, const UserDirectory& users);

// Appends the line of one message to `text`: "[timestamp] sender: text" and a line feed. Only
// these lines start at the left edge: a line break inside a member is kept and followed by an
// indent, so the rest of the message reads as its continuation and never as a message of its
// own; direction controls inside a member are held in an isolate (U+2068 ... U+2069), so they
// cannot reorder the rest of the line.
void append_history_line(QString& text, const MessageRecord& record, const UserDirectory& users);

// Whether `text` holds a word of more characters than a few lines of a wide window hold: one
// the view breaks anywhere, as looking for a word boundary in it costs the line layout time
// that grows with the square of its length.
bool has_long_word(QStringView text);

// A stretch of a text, in UTF-16 code units.
struct TextSpan
{
    qsizetype start = 0;
    qsizetype length = 0;
};

// Where `text` holds a link the view opens on a click: an http, https or mailto address,
// without the punctuation that ends a sentence after it.
QList<TextSpan> find_links(QStringView text);

// Where `text` holds emoji drawn as pictures: characters shown as emoji by default or asked to
// be with U+FE0F, keycaps, flags, and sequences joined by U+200D or carrying a skin tone or tags.
// One marked U+FE0E to show as text is not among them.
QList<TextSpan> find_emoji(QStringView text);

// The whole text of the view: the line of each message, in the order received.
QString history_text(const MessageRecords& messages, const UserDirectory& users);
