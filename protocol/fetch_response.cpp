// SPDX-License-Identifier: MIT

#include "protocol/fetch_response.h"

#include "common/json_line.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "protocol/chat_client_error.h"
#include "protocol/response.h"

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

// An optional member as a JSON value, undefined when absent. The members it serves are small.
QJsonValue json_of(const std::optional<element>& member)
{
    if (!member)
        return QJsonValue(QJsonValue::Undefined);
    const std::string text = simdjson::minify(*member);
    return read_json(QByteArrayView(text.data(), qsizetype(text.size())))
        .value_or(QJsonValue(QJsonValue::Undefined));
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

// Kept from one fetch to the next: making its buffers anew for every poll would cost more than
// the parse. Those of a long conversation, though, would double the memory it takes between
// polls, and are given back.
constexpr size_t KEPT_PARSER_CAPACITY = 8 * 1024 * 1024;

class ParserBuffers
{
public:
    ParserBuffers()
        : parser(shared())
    {}
    ~ParserBuffers()
    {
        if (parser.capacity() > KEPT_PARSER_CAPACITY)
            parser = simdjson::dom::parser();
    }
    ParserBuffers(const ParserBuffers&) = delete;
    ParserBuffers& operator=(const ParserBuffers&) = delete;

    simdjson::dom::parser& parser;

private:
    static simdjson::dom::parser& shared()
    {
        thread_local simdjson::dom::parser parser;
        return parser;
    }
};

// Reads the messages of a well-formed response, handing each to `take` and counting them in
// `handed`, and returns how many there were; or nothing when the line is not one that simdjson
// reads exactly: invalid JSON (simdjson is as strict as the grammar), numbers beyond its range,
// a leading byte order mark (which simdjson would skip), records with members other than text.
// Those rare lines take the exact reader, which also words the error; only the last case is
// found after some messages were handed. `padded` says that the bytes after the line may be
// read, which spares simdjson a copy of it.
std::optional<qsizetype> read_well_formed(QByteArrayView line, bool padded, const MessageSink& take,
                                          qsizetype& handed, FetchExtension& extension)
{
    if (line.isEmpty() || line.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;

    ParserBuffers buffers;
    simdjson::dom::object response;
    if (buffers.parser.parse(line.data(), size_t(line.size()), !padded).get_object().get(response))
        return std::nullopt;

    std::optional<element> ok;
    std::optional<element> error;
    std::optional<element> messages;
    std::optional<element> cursor;
    std::optional<element> after;
    std::optional<element> activity;
    for (const auto member : response) {
        if (member.key == "ok")
            ok = member.value;
        else if (member.key == "error")
            error = member.value;
        else if (member.key == "messages")
            messages = member.value;
        else if (member.key == "cursor")
            cursor = member.value;
        else if (member.key == "after")
            after = member.value;
        else if (member.key == "activity")
            activity = member.value;
    }
    const std::optional<bool> success = ok ? counts_as_success(*ok) : false;
    if (!success)
        return std::nullopt;
    if (!*success) {
        const bool text = error && error->is_string();
        judge_reply(false,
                    !error ? ErrorMember::Absent
                    : text ? ErrorMember::Text
                           : ErrorMember::NotText,
                    text ? text_of(error->get_string().value_unsafe()) : QString());
    }
    extension = FetchExtension::read(json_of(cursor), json_of(after), json_of(activity));
    if (!messages)
        return 0;
    if (!messages->is_array())
        throw ChatClientError(ReplyFault::MessagesNotList);

    const simdjson::dom::array records = messages->get_array().value_unsafe();
    UsernameCache usernames;
    for (const element record : records) {
        if (!record.is_object())
            throw ChatClientError(ReplyFault::MessageNotObject);
        std::optional<MessageRecord> message =
            record_of(record.get_object().value_unsafe(), usernames);
        if (!message)
            return std::nullopt;
        take(*message);
        ++handed;
    }
    return handed;
}

// parse_fetch_response() for each message in turn. `room_after` bytes after `received` may be
// read.
qsizetype read_messages(QByteArrayView received, qsizetype room_after, const MessageSink& take,
                        FetchExtension& extension)
{
    const QByteArrayView line = json_line_text(received);
    const qsizetype room =
        received.data() + received.size() + room_after - (line.data() + line.size());
    qsizetype handed = 0;
    if (std::optional<qsizetype> count = read_well_formed(
            line, room >= qsizetype(simdjson::SIMDJSON_PADDING), take, handed, extension))
        return *count;
    // The exact reader reads the messages already handed just as the fast one did.
    const MessageRecords records = read_message_records(received, &extension);
    for (qsizetype i = handed; i < records.size(); ++i)
        take(records[i]);
    return records.size();
}

} // namespace

MessageRecords parse_fetch_response(QByteArrayView received)
{
    MessageRecords records;
    FetchExtension extension;
    read_messages(
        received, 0, [&](const MessageRecord& record) { records.append(record); }, extension);
    return records;
}

Conversation read_fetch_response(QByteArray received, const Conversation& previous,
                                 const MessageSink& take)
{
    const bool shared = received.constData() == previous.response.constData();
    if (!previous.response.isEmpty() && (shared || received == previous.response))
        return previous;
    const qsizetype room_after = received.data_ptr().freeSpaceAtEnd();
    FetchExtension extension;
    const qsizetype count = read_messages(
        received, room_after, take ? take : [](const MessageRecord&) {}, extension);
    return {std::move(received), count, std::move(extension)};
}
