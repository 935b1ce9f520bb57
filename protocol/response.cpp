// SPDX-License-Identifier: MIT

#include "protocol/response.h"

#include "common/json_line.h"
#include "protocol/chat_client_error.h"

#include <QJsonArray>

// Decides whether a reply is a success or a refusal. Two readers lead here, one building a JSON
// object and one keeping the members as text; both first refuse a line that is not one JSON
// object, then reduce `ok` and `error` to what judge_reply() needs. That function either returns,
// letting the reader hand back its result, or throws.
bool counts_as_success(const QJsonValue& ok)
{
    switch (ok.type()) {
    case QJsonValue::Bool:
        return ok.toBool();
    case QJsonValue::Double:
        // Negative zero equals 0.0 and so fails as well, while 0.5 and -1 succeed.
        return ok.toDouble() != 0.0;
    case QJsonValue::String:
        // Only the length matters: the texts "0" and "false" count as success.
        return !ok.toString().isEmpty();
    case QJsonValue::Array:
        return !ok.toArray().isEmpty();
    case QJsonValue::Object:
        return !ok.toObject().isEmpty();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    }
    return false;
}

void judge_reply(bool success, ErrorMember error, const QString& error_text)
{
    if (success)
        return;
    switch (error) {
    case ErrorMember::Absent:
        throw ChatClientError(ReplyFault::NoErrorText);
    case ErrorMember::NotText:
        throw ChatClientError(ReplyFault::ErrorNotText);
    case ErrorMember::Text:
        break;
    }
    // Thrown with the default outcome, Refused, since the server answered and said why. An empty
    // `error` string comes this way too and gives an empty message.
    throw ChatClientError(error_text);
}

namespace {

// Throws the fault of a line that is not one JSON object.
void refuse_faulty(JsonLineFault fault)
{
    switch (fault) {
    case JsonLineFault::None:
        return;
    case JsonLineFault::NotUtf8:
        throw ChatClientError(ReplyFault::NotUtf8);
    case JsonLineFault::Empty:
        throw ChatClientError(ReplyFault::Empty);
    case JsonLineFault::NotJson:
        throw ChatClientError(ReplyFault::NotJson);
    case JsonLineFault::NotObject:
        throw ChatClientError(ReplyFault::NotObject);
    }
}

} // namespace

QJsonObject parse_response(QByteArrayView received)
{
    JsonLine line = parse_json_line(received);
    refuse_faulty(line.fault);

    const QJsonObject& response = line.object;
    const QJsonValue error = response.value(QLatin1StringView("error"));
    // toString() gives an empty string for an `error` that is not text, and judge_reply() ignores
    // the text in those cases.
    judge_reply(counts_as_success(response.value(QLatin1StringView("ok"))),
                error.isUndefined() ? ErrorMember::Absent
                : error.isString()  ? ErrorMember::Text
                                    : ErrorMember::NotText,
                error.toString());
    return response;
}

QList<JsonMember> parse_response_members(QByteArrayView received)
{
    const QByteArrayView line = json_line_text(received);
    // Stays unset both for invalid UTF-8 and for a line that is not an object, so one branch below
    // handles both.
    std::optional<QList<JsonMember>> members;
    if (line.isValidUtf8())
        members = read_json_members(line);
    if (!members) {
        // Not one JSON object: the full reader says what it is instead (the same strict
        // reader, so it finds a fault).
        refuse_faulty(parse_json_line(received).fault);
        // Reached only if no fault was reported; throwing here keeps the unset members from being
        // dereferenced below.
        throw ChatClientError(ReplyFault::NotJson);
    }

    // The strict reader read every value already, so none of these readings can fail.
    const QByteArrayView ok = last_json_member(*members, QLatin1StringView("ok"));
    // The last of repeated members counts: a line with `ok` false and then `ok` true is judged by
    // the true.
    const QByteArrayView error = last_json_member(*members, QLatin1StringView("error"));
    // An absent `ok` gives an empty view, which must not go to read_json(); it counts as failure.
    const bool success = !ok.isEmpty() && counts_as_success(*read_json(ok));
    // A JSON string is the only value that starts with a quote, so the kind is known without
    // decoding.
    const bool text = error.startsWith('"');
    // The error text is decoded only for a refusal, the one case in which it is used.
    judge_reply(success,
                error.isEmpty() ? ErrorMember::Absent
                : text          ? ErrorMember::Text
                                : ErrorMember::NotText,
                !success && text ? read_json(error)->toString() : QString());
    return *members;
}
