// SPDX-License-Identifier: MIT

#include "common/json_line.h"

#include "common/white_space.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// Writes "u" and four lowercase hex digits after the reverse solidus already written.
char* write_unicode_escape(char* p, char16_t unit)
{
    static constexpr char hex[] = "0123456789abcdef";
    *p++ = 'u';
    *p++ = hex[(unit >> 12) & 0xF];
    *p++ = hex[(unit >> 8) & 0xF];
    *p++ = hex[(unit >> 4) & 0xF];
    *p++ = hex[unit & 0xF];
    return p;
}

// Whether `text` is one JSON text of any kind; Qt's reader takes only objects and arrays at
// the top, so a lone scalar is tried as the one element of an array.
bool is_json_scalar(QByteArrayView text)
{
    if (text.startsWith('{') || text.startsWith('['))
        return false;
    QJsonParseError error;
    QJsonDocument::fromJson("[" + text.toByteArray() + "]", &error);
    return error.error == QJsonParseError::NoError;
}

} // namespace

void append_json_string(QByteArray& out, QStringView text)
{
    // Written straight into room for the longest form (six bytes a UTF-16 unit), then cut to
    // size: appending byte by byte costs several times more.
    const qsizetype start = out.size();
    out.resize(start + 2 + 6 * text.size());
    char* p = out.data() + start;
    *p++ = '"';
    // QStringView holds UTF-16, so a character above U+FFFF already is its surrogate pair.
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit >= 0x20 && unit <= 0x7E && unit != u'"' && unit != u'\\') {
            *p++ = static_cast<char>(unit);
            continue;
        }
        *p++ = '\\';
        switch (unit) {
        case u'"':
            *p++ = '"';
            break;
        case u'\\':
            *p++ = '\\';
            break;
        case u'\b':
            *p++ = 'b';
            break;
        case u'\f':
            *p++ = 'f';
            break;
        case u'\n':
            *p++ = 'n';
            break;
        case u'\r':
            *p++ = 'r';
            break;
        case u'\t':
            *p++ = 't';
            break;
        default:
            p = write_unicode_escape(p, unit);
        }
    }
    *p++ = '"';
    out.truncate(p - out.constData());
}

QByteArray request_line(const Payload& payload)
{
    qsizetype longest = 3;
    for (const auto& [key, value] : payload)
        longest += 8 + 6 * (key.size() + value.size());
    QByteArray line;
    line.reserve(longest);
    line.append('{');
    for (qsizetype i = 0; i < payload.size(); ++i) {
        if (i > 0)
            line.append(", ");
        append_json_string(line, payload[i].first);
        line.append(": ");
        append_json_string(line, payload[i].second);
    }
    line.append("}\n");
    return line;
}

JsonLine parse_json_line(QByteArrayView received)
{
    const qsizetype line_feed = received.indexOf('\n');
    const QByteArrayView line = trimmed_utf8(line_feed < 0 ? received : received.first(line_feed));

    if (!line.isValidUtf8())
        return {{}, JsonLineFault::NotUtf8};
    if (line.isEmpty())
        return {{}, JsonLineFault::Empty};
    // A byte order mark is U+FEFF, which is not white space and cannot begin JSON; Qt's reader
    // would skip it silently.
    if (line.startsWith("\xEF\xBB\xBF"))
        return {{}, JsonLineFault::NotJson};

    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    if (error.error != QJsonParseError::NoError)
        return {{}, is_json_scalar(line) ? JsonLineFault::NotObject : JsonLineFault::NotJson};
    if (!document.isObject())
        return {{}, JsonLineFault::NotObject};
    return {document.object(), JsonLineFault::None};
}
