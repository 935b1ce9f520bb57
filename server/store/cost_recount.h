// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <map>
#include <utility>

// The costs of the messages a database holds, summed anew from the messages when a database
// moves to the layout that counts them: what each account's messages cost, and what each
// conversation's records take in a fetch reply. Done in the program, since only it knows how
// its replies escape a text.
class CostRecount
{
public:
    // The two account ids of a conversation, the lower first.
    using Conversation = std::pair<qint64, qint64>;

    // Every account that has sent or received a message comes first.
    void add_account(qint64 id, const QString& username);
    // Throws DatabaseError when an account of the message was not added.
    void add_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text);

    const QHash<qint64, qint64>& sender_costs() const { return senders; }
    const std::map<Conversation, qint64>& conversation_reply_bytes() const { return conversations; }

private:
    const QByteArray& json_username(qint64 id) const;

    QHash<qint64, QByteArray> json_usernames;
    QHash<qint64, qint64> senders;
    std::map<Conversation, qint64> conversations;
};
