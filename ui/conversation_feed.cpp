// SPDX-License-Identifier: MIT

#include "ui/conversation_feed.h"

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"

ConversationFeed::ConversationFeed(const User& user)
    : user(user)
{}

void ConversationFeed::select(const QString& contact)
{
    peer = contact;
    signature.reset();
    // The cursor belongs to the conversation left; the first poll of this one is a full one.
    cursor.clear();
}

std::optional<qsizetype> ConversationFeed::shown(bool after_send) const
{
    if (!signature || after_send)
        return std::nullopt;
    return signature->size();
}

QString ConversationFeed::cursor_to_send() const
{
    return signature ? cursor : QString();
}

ConversationFeed::Update ConversationFeed::poll(const MessageSink& take, bool after_send)
{
    Update update;
    if (peer.isEmpty()) {
        // Nothing to fetch: the view shows no conversation.
        ChangeSignature none{Conversation()};
        if (after_send || none != signature) {
            signature = std::move(none);
            update.change = Update::Change::Replaced;
        }
        return update;
    }
    qsizetype handed = 0;
    const MessageSink counted = [&](const MessageRecord& record) {
        ++handed;
        if (take)
            take(record);
    };
    const QString after = cursor_to_send();
    Conversation conversation =
        fetch_conversation(server_endpoint(), user.username, user.password, peer,
                           signature ? signature->conversation() : Conversation(), counted, after);
    update.extension = conversation.extension;
    server_extended = !update.extension.cursor.isEmpty();
    cursor = update.extension.cursor;
    if (!after.isEmpty() && update.extension.after == after) {
        // The conversation on screen plus these messages: what a redraw would show.
        if (conversation.count > 0) {
            signature->extend(conversation);
            update.change = Update::Change::Appended;
        }
        return update;
    }

    ChangeSignature fresh(conversation);
    if (!after_send && fresh == signature)
        return update;
    signature = std::move(fresh);
    // A reply recognised as the one the view was first drawn from handed over no messages;
    // the view shows more than it (added since) or is drawn again after a send.
    if (handed == 0 && conversation.count > 0) {
        for (const MessageRecord& record : parse_fetch_response(conversation.response))
            counted(record);
    }
    update.change = Update::Change::Replaced;
    return update;
}

void ConversationFeed::send(const QString& text)
{
    QString key;
    if (server_extended) {
        const bool retry =
            unanswered_send && unanswered_send->recipient == peer && unanswered_send->text == text;
        key = retry ? unanswered_send->key : new_send_key();
    }
    try {
        post_message(server_endpoint(), user.username, user.password, peer, text, key);
    } catch (const ChatClientError& error) {
        if (!key.isEmpty() && error.outcome() == ChatClientError::Outcome::Unknown)
            unanswered_send = UnansweredSend{peer, text, key};
        else
            unanswered_send.reset();
        throw;
    }
    unanswered_send.reset();
    // With a cursor the next poll brings only what came since, the new message among it.
    if (cursor_to_send().isEmpty())
        signature.reset();
}
