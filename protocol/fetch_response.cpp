// SPDX-License-Identifier: MIT

#include "protocol/fetch_response.h"

#include "common/json_line.h"
#include "common/utf8.h"
#include "protocol/chat_client_error.h"

#include <array>
#include <optional>

#include <simdjson.h>

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

QString text_of(std::string_view text)
{
    return decode_utf8(QByteArrayView(text.data(), qsizetype(text.size())));
}

// The rule of counts_as_success() in protocol/response.h, for simdjson's values (converting
// them to QJsonValue first would cost this fast path most of its speed), when the element
// tells: a double may be a number too small for one, rounded to zero, which the exact reader
// judges instead.
std::optional<bool> counts_as_success(element ok)
{
    switch (ok.type()) {
    case element_type::BOOL:
        return ok.get_bool().value_unsafe();
    case element_type::INT64:
        return ok.get_int64().value_unsafe() != 0;
    case element_type::UINT64:
        return ok.get_uint64().value_unsafe() != 0;
    case element_type::DOUBLE:
        return std::nullopt;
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

// The record, when each of its members is text or absent; any other value is left to the
// exact reader, which compares numbers by their exact value rather than as doubles.
std::optional<MessageRecord> record_of(simdjson::dom::object object, UsernameCache& usernames)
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
        if (!member.value.is_string())
            return std::nullopt;
        const std::string_view text = member.value.get_string().value_unsafe();
        const bool username = field == &record.sender || field == &record.recipient;
        *field = MessageField::from_text(username ? usernames.get(text) : text_of(text));
    }
    return record;
}

// The messages of a well-formed response, or nothing when the line is not one that simdjson
// reads exactly: invalid JSON (simdjson is as strict as the grammar), numbers beyond its range,
// a leading byte order mark (which simdjson would skip), records with members other than
// text. Those rare lines take the exact reader, which also words the error.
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
    const std::optional<bool> success = ok ? counts_as_success(*ok) : false;
    if (!success)
        return std::nullopt;
    if (!*success) {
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
        std::optional<MessageRecord> message =
            record_of(record.get_object().value_unsafe(), usernames);
        if (!message)
            return std::nullopt;
        result.append(*std::move(message));
    }
    return result;
}

} // namespace

MessageRecords parse_fetch_response(QByteArrayView received)
{
    if (std::optional<MessageRecords> records = read_well_formed(json_line_text(received)))
        return *std::move(records);
    return read_message_records(received);
}

Conversation read_fetch_response(QByteArray received, const Conversation& previous)
{
    const bool shared = received.constData() == previous.response.constData();
    if (!previous.response.isEmpty() && (shared || received == previous.response))
        return previous;
    MessageRecords messages = parse_fetch_response(received);
    return {std::move(received), std::move(messages)};
}
