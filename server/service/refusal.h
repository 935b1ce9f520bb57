// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Every reason the server turns a connection down. Each has one error text, a short sentence
// fit to show to a user, and never names the user or repeats what they sent.
enum class Refusal
{
    EmptyRequest,
    NotUtf8,
    NotJson,
    NotObject,
    RequestTooLong,
    RequestTooSlow,
    NoAction,
    UnknownAction,
    NoUsername,
    NoPassword,
    NoPeer,
    NoRecipient,
    NoText,
    BadCursor,
    BadSendKey,
    BadCredentials,
    UnknownPeer,
    UnknownRecipient,
    EmptyMessage,
    MessageTooLong,
    Busy,
    TooManyConnections,
    TooManyChecks,
    TooManyFailures,
    NoRoom,
    ConversationFull,
    NotStored,
    NotRead,
    DatabaseUnavailable,
};

QByteArrayView refusal_text(Refusal refusal);

// {"ok": false, "error": "<text>"} and a line feed, made once per refusal.
const QByteArray& refusal_line(Refusal refusal);
