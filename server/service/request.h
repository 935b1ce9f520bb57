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
// The longest send key, in characters.
inline constexpr qsizetype MAX_SEND_KEY_CHARACTERS = 64;

struct Request
{
    Action action = Action::None;
    QString username;
    QString password;
    // The peer of a fetch, the recipient of a send.
    QString counterpart;
    // The message of a send.
    QString text;
    // The cursor of an earlier reply that a fetch names to get only what came since.
    std::optional<QString> after;
    // What a send names to be stored once however often it is retried; empty for none.
    QByteArray send_key;
};

// A request as far as it could be read, and why it is refused if it is.
struct ParsedRequest
{
    Request request;
    std::optional<Refusal> refusal;
};

// Reads one request line: a JSON object whose `action`, `username`, `password` and the
// action's own members are strings; other members are ignored. A send's text must hold
// something besides white space and at most MAX_MESSAGE_CHARACTERS characters. A fetch may
// add `after`, a string; a send may add `key`, 1 to MAX_SEND_KEY_CHARACTERS printable ASCII
// characters. Whether the accounts exist is not checked here.
ParsedRequest parse_request(QByteArrayView line);
