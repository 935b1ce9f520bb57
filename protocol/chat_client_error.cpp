// SPDX-License-Identifier: MIT

#include "protocol/chat_client_error.h"

namespace {

QString fault_text(ReplyFault fault)
{
    switch (fault) {
    case ReplyFault::NotUtf8:
        return QStringLiteral("The chat server returned text that is not valid UTF-8.");
    case ReplyFault::Empty:
        return QStringLiteral("The chat server returned an empty response.");
    case ReplyFault::NotJson:
        return QStringLiteral("The chat server returned invalid JSON.");
    case ReplyFault::NotObject:
        return QStringLiteral("The chat server returned JSON that is not an object.");
    case ReplyFault::NoErrorText:
        return QStringLiteral("The chat server returned an error.");
    case ReplyFault::ErrorNotText:
        return QStringLiteral("The chat server returned an error without a text.");
    case ReplyFault::MessagesNotList:
        return QStringLiteral("The chat server returned messages that are not a list.");
    case ReplyFault::MessageNotObject:
        return QStringLiteral("The chat server returned a message that is not an object.");
    case ReplyFault::TooLong:
        return QStringLiteral("The chat server sent a response that is too long.");
    }
    return QStringLiteral("The chat server returned a response that cannot be read.");
}

} // namespace

ChatClientError::ChatClientError(ReplyFault fault)
    : ChatClientError(fault_text(fault))
{}
