// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

// One member of a message record as the server sent it: absent, text, or another JSON value.
// Text, by far the usual kind, is held as a plain QString, which costs a fraction of a JSON
// value to make; conversations run to many thousands of records, each read again whenever one
// changes. Any other value is held as its canonical JSON text (canonical_json()), which
// settles equality exactly, numbers of any size included.
class MessageField
{
public:
    // An absent member.
    MessageField() = default;
    static MessageField from_text(QString text);
    static MessageField from_json(QString canonical);

    bool is_absent() const { return kind == Kind::Absent; }
    // Absent or null, which count alike.
    bool is_null() const { return is_absent() || (kind == Kind::Json && string == u"null"); }
    bool is_text() const { return kind == Kind::Text; }
    // The text of a text member; empty for any other.
    const QString& text() const { return is_text() ? string : none(); }
    // The canonical JSON text of a member that is neither text nor absent; empty otherwise.
    const QString& json() const { return kind == Kind::Json ? string : none(); }

    // Equal as JSON values, an absent member being equal to null.
    friend bool operator==(const MessageField& a, const MessageField& b)
    {
        if (a.is_null() || b.is_null())
            return a.is_null() && b.is_null();
        return a.kind == b.kind && a.string == b.string;
    }

private:
    enum class Kind : char
    {
        Absent,
        Text,
        Json,
    };

    static const QString& none()
    {
        static const QString empty;
        return empty;
    }

    QString string;
    Kind kind = Kind::Absent;
};
