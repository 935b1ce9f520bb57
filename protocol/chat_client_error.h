// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/server_endpoint.h"

#include <QString>

#include <stdexcept>

// What can be wrong with a reply of the chat server, short of a refusal with a text of its own.
enum class ReplyFault
{
    NotUtf8,
    Empty,
    NotJson,
    NotObject,
    // A refusal without an `error` member.
    NoErrorText,
    // A refusal whose `error` is not a string.
    ErrorNotText,
    MessagesNotList,
    MessageNotObject,
    TooLong,
};

// The one failure of an exchange with the chat server; its text is shown to the user as is.
class ChatClientError : public std::runtime_error
{
public:
    // Whether the server may have carried out the request that failed.
    enum class Outcome
    {
        // The server answered and refused: it did nothing.
        Refused,
        // No answer came that says (a transport failure, a time-out, an empty, unreadable or
        // overlong reply): the request may have been carried out all the same.
        Unknown,
    };

    explicit ChatClientError(const QString& text, Outcome outcome = Outcome::Refused)
        : std::runtime_error(text.toStdString())
        , message(text)
        , result(outcome)
    {}
    // Words the fault for the user; every reader of replies words it through here.
    explicit ChatClientError(ReplyFault fault);

    // The text exactly as given: what() is its UTF-8 form, which a U+0000 would cut short.
    const QString& text() const { return message; }
    Outcome outcome() const { return result; }

private:
    QString message;
    Outcome result;
};

// The failure of the transport: "Could not connect to {host}:{port}: {description}".
ChatClientError transport_error(const ServerEndpoint& server, const QString& description);
// The description of a step that outlasted its bound.
QString timed_out();
