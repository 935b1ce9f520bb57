#include "change_signature.h"

#include "json_number.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// A string is its length and its UTF-16 code units, so no character needs escaping.
void encode_string(QByteArray& out, QStringView text)
{
    const qint64 length = text.size();
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(reinterpret_cast<const char*>(text.utf16()),
               text.size() * qsizetype(sizeof(char16_t)));
}

void encode(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append('z');
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? 't' : 'f');
        break;
    case QJsonValue::Double:
        out.append('n');
        out.append(json_number_text(value).toLatin1());
        out.append(';');
        break;
    case QJsonValue::String:
        out.append('s');
        encode_string(out, value.toString());
        break;
    case QJsonValue::Array:
        out.append('[');
        for (const QJsonValue& element : value.toArray())
            encode(out, element);
        out.append(']');
        break;
    case QJsonValue::Object: {
        // Members come in key order, so equal objects encode alike.
        out.append('{');
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.append('k');
            encode_string(out, it.key());
            encode(out, it.value());
        }
        out.append('}');
        break;
    }
    }
}

} // namespace

ChangeSignature::ChangeSignature(const MessageRecords& messages)
    : source{{}, messages}
{}

ChangeSignature::ChangeSignature(const Conversation& conversation)
    : source(conversation)
{}

const QByteArray& ChangeSignature::encoded() const
{
    if (!encoding) {
        encoding.emplace();
        for (const MessageRecord& record : source.messages) {
            encode(*encoding, record.sender);
            encode(*encoding, record.recipient);
            encode(*encoding, record.text);
            encode(*encoding, record.timestamp);
        }
    }
    return *encoding;
}

bool operator==(const ChangeSignature& a, const ChangeSignature& b)
{
    const QByteArray& bytes = a.source.response;
    if (!bytes.isEmpty() &&
        (bytes.constData() == b.source.response.constData() || bytes == b.source.response))
        return true;
    return a.encoded() == b.encoded();
}
