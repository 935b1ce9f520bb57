// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringView>

#include <utility>

// The members of one request, in the order they are written.
using Payload = QList<std::pair<QString, QString>>;

// JSON in the protocol's one fixed text form: no blanks inside braces and brackets, ", "
// between members and elements, ": " after keys, and pure ASCII: printable characters stand
// as themselves (but " and \ are escaped), \b \f \n \r \t for those five, and \u with four
// lowercase hex digits for every other character, UTF-16 surrogate pairs above U+FFFF.
void append_json_string(QByteArray& out, QStringView text);

// One request line: the payload as a JSON object of strings, then a line feed.
QByteArray request_line(const Payload& payload);

// What can be wrong with a line that should hold one JSON object.
enum class JsonLineFault
{
    None,
    Empty,
    NotUtf8,
    NotJson,
    NotObject,
};

struct JsonLine
{
    QJsonObject object;
    JsonLineFault fault = JsonLineFault::None;
};

// The line that `received` holds: cut at its first line feed (all of it counts when there is
// none) and trimmed of white space at both ends.
QByteArrayView json_line_text(QByteArrayView received);

// Reads the one JSON object of a line, the same way on both ends of a connection: takes
// json_line_text(), checks UTF-8 and reads it with the strict reader of read_json(). Valid JSON
// that is not an object (a lone scalar included) is NotObject; anything else is NotJson.
JsonLine parse_json_line(QByteArrayView received);
