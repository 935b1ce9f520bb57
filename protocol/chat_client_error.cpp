// SPDX-License-Identifier: MIT

#include "protocol/chat_client_error.h"

#include <QCoreApplication>

namespace {

// Builds the errors a chat exchange ends with, each a translated sentence plus an outcome telling
// whether the server is known to have done nothing. A reply fault passes through two switches, one
// choosing the sentence and one the outcome. Connection failures instead combine the server's host
// and port with a description from the caller. Texts are looked up when the error is made, so they
// keep the language in use at that moment.
QString fault_text(ReplyFault fault)
{
    switch (fault) {
    case ReplyFault::NotUtf8:
        return QCoreApplication::translate(
            "ChatClientError", "The chat server returned text that is not valid UTF-8.");
    case ReplyFault::Empty:
        return QCoreApplication::translate("ChatClientError",
                                           "The chat server returned an empty response.");
    case ReplyFault::NotJson:
        return QCoreApplication::translate("ChatClientError",
                                           "The chat server returned invalid JSON.");
    case ReplyFault::NotObject:
        return QCoreApplication::translate("ChatClientError",
                                           "The chat server returned JSON that is not an object.");
    case ReplyFault::NoErrorText:
        return QCoreApplication::translate("ChatClientError", "The chat server returned an error.");
    case ReplyFault::ErrorNotText:
        return QCoreApplication::translate("ChatClientError",
                                           "The chat server returned an error without a text.");
    case ReplyFault::MessagesNotList:
        return QCoreApplication::translate(
            "ChatClientError", "The chat server returned messages that are not a list.");
    case ReplyFault::MessageNotObject:
        return QCoreApplication::translate(
            "ChatClientError", "The chat server returned a message that is not an object.");
    case ReplyFault::TooLong:
        return QCoreApplication::translate("ChatClientError",
                                           "The chat server sent a response that is too long.");
    }
    // Reached only by a value outside the named faults; with no default label above, a compiler
    // can warn when a new fault lacks its sentence.
    return QCoreApplication::translate("ChatClientError",
                                       "The chat server returned a response that cannot be read.");
}

// Only a refusal tells that the server did nothing; a reply it did not finish or that cannot be
// read tells nothing.
ChatClientError::Outcome outcome_of(ReplyFault fault)
{
    switch (fault) {
    case ReplyFault::NoErrorText:
    case ReplyFault::ErrorNotText:
        // Both faults mean that a readable reply reported an error, with or without a usable text,
        // so the request counts as refused.
        return ChatClientError::Outcome::Refused;
    case ReplyFault::NotUtf8:
    case ReplyFault::Empty:
    case ReplyFault::NotJson:
    case ReplyFault::NotObject:
    case ReplyFault::MessagesNotList:
    case ReplyFault::MessageNotObject:
    case ReplyFault::TooLong:
        break;
    }
    return ChatClientError::Outcome::Unknown;
}

} // namespace

// Text and outcome both follow from the fault alone, so a new ReplyFault needs an entry in both
// switches.
ChatClientError::ChatClientError(ReplyFault fault)
    : ChatClientError(fault_text(fault), outcome_of(fault))
{}

// The outcome is Unknown even when connecting itself failed, because this function is not told how
// far the exchange got. With host "localhost", port 5000 and "timed out" the text reads "Could not
// connect to localhost:5000: timed out".
ChatClientError transport_error(const ServerEndpoint& server, const QString& description)
{
    // One arg() call: a host name holding "%2" must not swallow the port.
    return ChatClientError(
        QCoreApplication::translate("ChatClientError", "Could not connect to %1:%2: %3")
            .arg(server.host, QString::number(server.port), description),
        ChatClientError::Outcome::Unknown);
}

// A fragment without capital or full stop, so that it can follow the colon in transport_error()'s
// sentence.
QString timed_out()
{
    return QCoreApplication::translate("ChatClientError", "timed out");
}
