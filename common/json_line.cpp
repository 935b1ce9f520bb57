// SPDX-License-Identifier: MIT

#include "common/json_line.h"

#include "common/json_reader.h"
#include "common/white_space.h"

#include <QJsonObject>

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

QByteArrayView json_line_text(QByteArrayView received)
{
    const qsizetype line_feed = received.indexOf('\n');
    return trimmed_utf8(line_feed < 0 ? received : received.first(line_feed));
}

JsonLine parse_json_line(QByteArrayView received)
{
    const QByteArrayView line = json_line_text(received);

    if (!line.isValidUtf8())
        return {{}, JsonLineFault::NotUtf8};
    if (line.isEmpty())
        return {{}, JsonLineFault::Empty};
    const std::optional<QJsonValue> value = read_json(line);
    if (!value)
        return {{}, JsonLineFault::NotJson};
    if (!value->isObject())
        return {{}, JsonLineFault::NotObject};
    return {value->toObject(), JsonLineFault::None};
}
