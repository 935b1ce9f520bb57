#pragma once

#include <QByteArray>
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
void append_json_value(QByteArray& out, const QJsonValue& value);

// One request line: the payload as a JSON object of strings, then a line feed.
QByteArray request_line(const Payload& payload);
