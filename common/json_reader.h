// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// A strict reader of JSON text: it takes exactly the grammar of RFC 8259 in UTF-8 (blanks are
// only space, tab, line feed and carriage return; no leading "+", ".5", "1." or leading zeros;
// no raw control characters in strings; only the escapes the grammar names) and refuses
// strings holding an unpaired surrogate escape, which stand for no Unicode text. Strings keep
// every character, a leading U+FEFF included. Nesting deeper than 1024 levels is refused.
//
// Numbers become whole numbers when they are written without fraction and exponent and fit
// 64 bits, doubles otherwise; a number beyond the range of a double reads as an infinity and
// one too small for it as the smallest double of its sign, so that no number other than zero
// reads as zero.
std::optional<QJsonValue> read_json(QByteArrayView text);

// A member of a JSON object with its value still as JSON text.
struct JsonMember
{
    QString key;
    QByteArrayView value;
};

// The members of the JSON object `text`, in the order written (a repeated name repeats), or
// nothing when `text` is not one strict JSON object.
std::optional<QList<JsonMember>> read_json_members(QByteArrayView text);

// The value of the last member named `name` in `members` (the one that counts), as JSON text;
// empty when there is none.
QByteArrayView last_json_member(const QList<JsonMember>& members, QLatin1StringView name);

// The elements of the JSON array `text` as JSON texts, or nothing when it is not one.
std::optional<QList<QByteArrayView>> read_json_elements(QByteArrayView text);

// One JSON value in a canonical text: two values have the same canonical text exactly when
// they are equal as JSON values. Numbers compare by their exact decimal value, whatever their
// size (1 == 1.0 == 1e0, 0 == -0), strings by their characters, objects by their members
// whatever their order (the last of two members with one name counts). Nothing when `text`
// is not strict JSON.
//
// Numbers are written in plain decimal unless that would take more than 21 digits or leading
// zeros after the point beyond six: then as digits with an exponent ("1e400", "1.5e-7").
// The rest is written as request lines are (", " and ": ", pure ASCII).
std::optional<QByteArray> canonical_json(QByteArrayView text);
