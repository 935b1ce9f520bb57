// SPDX-License-Identifier: MIT

#include "server/service/refusal.h"

#include "common/json_line.h"
#include "server/service/request.h"

#include <array>

namespace {

// The texts of MessageTooLong and BadSendKey name the limits.
static_assert(MAX_MESSAGE_CHARACTERS == 4000);
static_assert(MAX_SEND_KEY_CHARACTERS == 64);

constexpr int REFUSAL_COUNT = static_cast<int>(Refusal::DatabaseUnavailable) + 1;

std::array<QByteArray, REFUSAL_COUNT> make_lines()
{
    std::array<QByteArray, REFUSAL_COUNT> lines;
    for (int i = 0; i < REFUSAL_COUNT; ++i) {
        QByteArray& line = lines[i];
        line.append("{\"ok\": false, \"error\": ");
        append_json_string(line, QString::fromLatin1(refusal_text(static_cast<Refusal>(i))));
        line.append("}\n");
    }
    return lines;
}

} // namespace

QByteArrayView refusal_text(Refusal refusal)
{
    switch (refusal) {
    case Refusal::EmptyRequest:
        return "The request is empty.";
    case Refusal::NotUtf8:
        return "The request is not valid UTF-8.";
    case Refusal::NotJson:
        return "The request is not valid JSON.";
    case Refusal::NotObject:
        return "The request is not a JSON object.";
    case Refusal::RequestTooLong:
        return "The request is too long.";
    case Refusal::RequestTooSlow:
        return "The request did not arrive in time.";
    case Refusal::NoAction:
        return "The request has no action.";
    case Refusal::UnknownAction:
        return "The action is unknown.";
    case Refusal::NoUsername:
        return "The request has no username.";
    case Refusal::NoPassword:
        return "The request has no password.";
    case Refusal::NoPeer:
        return "The request has no peer.";
    case Refusal::NoRecipient:
        return "The request has no recipient.";
    case Refusal::NoText:
        return "The request has no text.";
    case Refusal::BadCursor:
        return "The cursor of the request is not a string.";
    case Refusal::BadSendKey:
        return "The key of the request is not 1 to 64 printable ASCII characters.";
    case Refusal::BadCredentials:
        return "Invalid username or password.";
    case Refusal::UnknownPeer:
        return "The peer is not a known user.";
    case Refusal::UnknownRecipient:
        return "The recipient is not a known user.";
    case Refusal::EmptyMessage:
        return "The message is empty.";
    case Refusal::MessageTooLong:
        return "The message is longer than 4000 characters.";
    case Refusal::Busy:
        return "The server is busy; try again shortly.";
    case Refusal::TooManyConnections:
        return "Too many connections from your address; try again shortly.";
    case Refusal::TooManyChecks:
        return "Too many logins at once; try again shortly.";
    case Refusal::TooManyFailures:
        return "Too many failed logins; try again later.";
    case Refusal::NoRoom:
        return "Your account has no room for more messages.";
    case Refusal::ConversationFull:
        return "The conversation has no room for more messages.";
    case Refusal::NotStored:
        return "The message could not be stored.";
    case Refusal::NotRead:
        return "The conversation could not be read.";
    case Refusal::DatabaseUnavailable:
        return "The server cannot reach its database; try again shortly.";
    }
    return "The request was refused.";
}

const QByteArray& refusal_line(Refusal refusal)
{
    static const std::array<QByteArray, REFUSAL_COUNT> lines = make_lines();
    return lines[static_cast<int>(refusal)];
}
