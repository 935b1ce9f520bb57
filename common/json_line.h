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

// Reads the one JSON object of a line, the same way on both ends of a connection: cuts
// `received` at its first line feed (all of it counts when there is none), trims white space
// from both ends, checks UTF-8 and parses. Valid JSON that is not an object (a lone scalar
// included) is NotObject; anything else that does not parse is NotJson.
JsonLine parse_json_line(QByteArrayView received);
