// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/refusal.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

enum class Action
{
    None,
    Ping,
    Fetch,
    Send,
};

// "ping", "fetch", "send", or "-" for a request whose action is not known.
QByteArrayView action_name(Action action);

// The longest message text, in Unicode characters.
inline constexpr qsizetype MAX_MESSAGE_CHARACTERS = 4000;

struct Request
{
    Action action = Action::None;
    QString username;
    QString password;
    // The peer of a fetch, the recipient of a send.
    QString counterpart;
    // The message of a send.
    QString text;
};

// A request as far as it could be read, and why it is refused if it is.
struct ParsedRequest
{
    Request request;
    std::optional<Refusal> refusal;
};

// Reads one request line: a JSON object whose `action`, `username`, `password` and the
// action's own members are strings; other members are ignored. A send's text must hold
// something besides white space and at most MAX_MESSAGE_CHARACTERS characters. Whether the
// accounts exist is not checked here.
ParsedRequest parse_request(QByteArrayView line);
