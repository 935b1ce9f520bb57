// SPDX-License-Identifier: MIT

#include "protocol/fetch_response.h"

#include "common/white_space.h"
#include "protocol/chat_client_error.h"
#include "protocol/response.h"

#include <QJsonArray>
#include <QJsonObject>

#include <array>
#include <optional>

#include <simdjson.h>

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

QString text_of(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QJsonValue to_json_value(element value)
{
    switch (value.type()) {
    case element_type::STRING:
        return text_of(value.get_string().value_unsafe());
    case element_type::INT64:
        return qint64(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return double(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case element_type::BOOL:
        return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
        return QJsonValue::Null;
    case element_type::ARRAY: {
        // Copied out first: the result wrapper is a temporary, which a range-for would outlive.
        const simdjson::dom::array items = value.get_array().value_unsafe();
        QJsonArray array;
        for (const element item : items)
            array.append(to_json_value(item));
        return array;
    }
    case element_type::OBJECT: {
        const simdjson::dom::object members = value.get_object().value_unsafe();
        QJsonObject object;
        // insert() replaces, so the last of two members with one name wins, as with Qt's reader.
        for (const auto member : members)
            object.insert(text_of(member.key), to_json_value(member.value));
        return object;
    }
    }
    return QJsonValue::Null;
}

// The rule of counts_as_success() in protocol/response.h, for simdjson's values: converting
// them to QJsonValue first would cost this fast path most of its speed.
bool counts_as_success(element ok)
{
    switch (ok.type()) {
    case element_type::BOOL:
        return ok.get_bool().value_unsafe();
    case element_type::INT64:
        return ok.get_int64().value_unsafe() != 0;
    case element_type::UINT64:
        return ok.get_uint64().value_unsafe() != 0;
    case element_type::DOUBLE:
        return ok.get_double().value_unsafe() != 0.0;
    case element_type::STRING:
        return !ok.get_string().value_unsafe().empty();
    case element_type::ARRAY:
        return ok.get_array().value_unsafe().size() != 0;
    case element_type::OBJECT:
        return ok.get_object().value_unsafe().size() != 0;
    case element_type::NULL_VALUE:
        return false;
    }
    return false;
}

// The usernames of a conversation repeat in every record; one shared copy of each saves an
// allocation per record and a good part of the memory a long conversation takes.
class UsernameCache
{
public:
    QString get(std::string_view text)
    {
        for (const auto& [bytes, name] : recent) {
            if (bytes == text)
                return name;
        }
        recent[next] = {text, text_of(text)};
        const QString& name = recent[next].second;
        next = (next + 1) % recent.size();
        return name;
    }

private:
    std::array<std::pair<std::string_view, QString>, 4> recent;
    std::size_t next = 0;
};

MessageRecord record_of(simdjson::dom::object object, UsernameCache& usernames)
{
    MessageRecord record;
    for (const auto member : object) {
        const std::string_view key = member.key;
        MessageField* field = key == "sender"      ? &record.sender
                              : key == "recipient" ? &record.recipient
                              : key == "text"      ? &record.text
                              : key == "timestamp" ? &record.timestamp
                                                   : nullptr;
        if (!field)
            continue;
        if (member.value.is_string()) {
            const std::string_view text = member.value.get_string().value_unsafe();
            const bool username = field == &record.sender || field == &record.recipient;
            *field = MessageField::from_text(username ? usernames.get(text) : text_of(text));
        } else {
            *field = to_json_value(member.value);
        }
    }
    return record;
}

// The messages of a well-formed response, or nothing when simdjson cannot read the line
// exactly as Qt's reader would (invalid text, numbers beyond its range, byte order marks...).
// Those rare lines take the slower path, which words the error.
std::optional<MessageRecords> read_well_formed(QByteArrayView line)
{
    if (line.isEmpty() || line.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;

    // Kept from one fetch to the next: on long conversations, making its buffers anew for every
    // poll would cost more than the parse.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::object response;
    if (parser.parse(line.data(), size_t(line.size())).get_object().get(response))
        return std::nullopt;

    std::optional<element> ok;
    std::optional<element> error;
    std::optional<element> messages;
    for (const auto member : response) {
        if (member.key == "ok")
            ok = member.value;
        else if (member.key == "error")
            error = member.value;
        else if (member.key == "messages")
            messages = member.value;
    }
    if (!ok || !counts_as_success(*ok)) {
        if (!error)
            throw ChatClientError(ReplyFault::NoErrorText);
        if (!error->is_string())
            throw ChatClientError(ReplyFault::ErrorNotText);
        throw ChatClientError(text_of(error->get_string().value_unsafe()));
    }
    if (!messages)
        return MessageRecords();
    if (!messages->is_array())
        throw ChatClientError(ReplyFault::MessagesNotList);

    const simdjson::dom::array records = messages->get_array().value_unsafe();
    MessageRecords result;
    result.reserve(qsizetype(records.size()));
    UsernameCache usernames;
    for (const element record : records) {
        if (!record.is_object())
            throw ChatClientError(ReplyFault::MessageNotObject);
        result.append(record_of(record.get_object().value_unsafe(), usernames));
    }
    return result;
}

} // namespace

MessageRecords parse_fetch_response(QByteArrayView received)
{
    const qsizetype line_feed = received.indexOf('\n');
    const QByteArrayView line = trimmed_utf8(line_feed < 0 ? received : received.first(line_feed));
    if (std::optional<MessageRecords> records = read_well_formed(line))
        return *std::move(records);
    return message_records(parse_response(received));
}

Conversation read_fetch_response(QByteArray received, const Conversation& previous)
{
    const bool shared = received.constData() == previous.response.constData();
    if (!previous.response.isEmpty() && (shared || received == previous.response))
        return previous;
    MessageRecords messages = parse_fetch_response(received);
    return {std::move(received), std::move(messages)};
}
