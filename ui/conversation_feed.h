// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "protocol/fetch_extension.h"
#include "protocol/fetch_response.h"
#include "ui/change_signature.h"

#include <QString>

#include <optional>

// The conversation with the selected contact as the server gives it, apart from any widget:
// the change signature of what the view shows, the cursor of the last reply, whether the
// server speaks the protocol's extension, and a send whose fate is unknown. A poll with the
// cursor of the conversation on screen asks murmelo-server for only what came since; a send
// to it carries a key, and the same text sent again after a send that may have been stored
// takes that send's key, so that it is never stored twice. Against any other server every
// request is the plain protocol's.
class ConversationFeed
{
public:
    // What a poll found.
    struct Update
    {
        enum class Change
        {
            // What the view shows is still the conversation.
            None,
            // The reply's messages come after those the view shows.
            Appended,
            // The reply's messages are the whole conversation, which the view shows afresh.
            Replaced,
        };
        Change change = Change::None;
        FetchExtension extension;
    };

    explicit ConversationFeed(const User& user);

    // The contact whose conversation is polled; empty for none.
    const QString& contact() const { return peer; }
    // Polls `contact` from now on; the first poll is a full one and redraws.
    void select(const QString& contact);

    // How many messages the view shows, as far as a new one is to draw attention: none for the
    // first poll of a conversation, and none `after_send`.
    std::optional<qsizetype> shown(bool after_send) const;
    // Fetches the conversation (nothing while no contact is selected), handing its messages
    // to `take` one by one: those of the whole conversation when the view is to be drawn afresh,
    // those after the ones on screen when they are to be appended, and any or none when
    // nothing changed. `after_send` redraws in any case. Throws ChatClientError.
    Update poll(const MessageSink& take, bool after_send);
    // Sends `text`, trimmed, to the contact. Throws ChatClientError.
    void send(const QString& text);

private:
    // The cursor that the next poll sends: only while the conversation it ends is on screen.
    QString cursor_to_send() const;

    const User user;
    QString peer;
    // Unset forces the next poll to redraw, whatever the conversation holds.
    std::optional<ChangeSignature> signature;
    // The cursor of the last reply for the contact; empty when it carried none.
    QString cursor;
    // Whether the last reply carried a cursor: the server is murmelo-server, which stores a
    // send with a key at most once.
    bool server_extended = false;
    // A send whose failure left open whether the server stored it, with its key.
    struct UnansweredSend
    {
        QString recipient;
        QString text;
        QString key;
    };
    std::optional<UnansweredSend> unanswered_send;
};
