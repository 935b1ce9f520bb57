// SPDX-License-Identifier: MIT

#include "server/service/request.h"

#include "common/json_line.h"
#include "common/white_space.h"

#include <QJsonObject>
#include <QJsonValue>

namespace {

// The string member `name`, or nothing when it is absent or not a string.
std::optional<QString> string_member(const QJsonObject& object, QLatin1StringView name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

Refusal line_refusal(JsonLineFault fault)
{
    switch (fault) {
    case JsonLineFault::Empty:
        return Refusal::EmptyRequest;
    case JsonLineFault::NotUtf8:
        return Refusal::NotUtf8;
    case JsonLineFault::NotObject:
        return Refusal::NotObject;
    case JsonLineFault::None:
    case JsonLineFault::NotJson:
        break;
    }
    return Refusal::NotJson;
}

Action parse_action(QStringView name)
{
    if (name == QLatin1StringView("ping"))
        return Action::Ping;
    if (name == QLatin1StringView("fetch"))
        return Action::Fetch;
    if (name == QLatin1StringView("send"))
        return Action::Send;
    return Action::None;
}

// Why `text` cannot be a message, if it cannot. It counts Unicode characters, so a surrogate
// pair is one; the reader has refused unpaired surrogates already.
std::optional<Refusal> message_problem(QStringView text)
{
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate())
            ++i;
        ++characters;
    }
    if (characters > MAX_MESSAGE_CHARACTERS)
        return Refusal::MessageTooLong;
    if (trimmed(text).isEmpty())
        return Refusal::EmptyMessage;
    return std::nullopt;
}

// The send key that `value` holds, if it is one.
std::optional<QByteArray> send_key(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString key = value.toString();
    if (key.isEmpty() || key.size() > MAX_SEND_KEY_CHARACTERS)
        return std::nullopt;
    for (const QChar c : key) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return std::nullopt;
    }
    return key.toLatin1();
}

} // namespace

QByteArrayView action_name(Action action)
{
    switch (action) {
    case Action::Ping:
        return "ping";
    case Action::Fetch:
        return "fetch";
    case Action::Send:
        return "send";
    case Action::None:
        break;
    }
    return "-";
}

ParsedRequest parse_request(QByteArrayView line)
{
    ParsedRequest parsed;
    const auto refuse = [&parsed](Refusal refusal) {
        parsed.refusal = refusal;
        return parsed;
    };

    const JsonLine json = parse_json_line(line);
    if (json.fault != JsonLineFault::None)
        return refuse(line_refusal(json.fault));
    const QJsonObject& object = json.object;

    const std::optional<QString> action = string_member(object, QLatin1StringView("action"));
    if (!action)
        return refuse(Refusal::NoAction);
    Request& request = parsed.request;
    request.action = parse_action(*action);
    if (request.action == Action::None)
        return refuse(Refusal::UnknownAction);

    std::optional<QString> username = string_member(object, QLatin1StringView("username"));
    if (!username)
        return refuse(Refusal::NoUsername);
    request.username = std::move(*username);
    std::optional<QString> password = string_member(object, QLatin1StringView("password"));
    if (!password)
        return refuse(Refusal::NoPassword);
    request.password = std::move(*password);

    if (request.action == Action::Fetch) {
        std::optional<QString> peer = string_member(object, QLatin1StringView("peer"));
        if (!peer)
            return refuse(Refusal::NoPeer);
        request.counterpart = std::move(*peer);
        if (object.contains(QLatin1StringView("after"))) {
            request.after = string_member(object, QLatin1StringView("after"));
            if (!request.after)
                return refuse(Refusal::BadCursor);
        }
    } else if (request.action == Action::Send) {
        std::optional<QString> recipient = string_member(object, QLatin1StringView("recipient"));
        if (!recipient)
            return refuse(Refusal::NoRecipient);
        request.counterpart = std::move(*recipient);
        std::optional<QString> text = string_member(object, QLatin1StringView("text"));
        if (!text)
            return refuse(Refusal::NoText);
        if (const std::optional<Refusal> problem = message_problem(*text))
            return refuse(*problem);
        request.text = std::move(*text);
        if (object.contains(QLatin1StringView("key"))) {
            std::optional<QByteArray> key = send_key(object.value(QLatin1StringView("key")));
            if (!key)
                return refuse(Refusal::BadSendKey);
            request.send_key = std::move(*key);
        }
    }
    return parsed;
}
