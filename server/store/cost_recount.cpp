// SPDX-License-Identifier: MIT

#include "server/store/cost_recount.h"

#include "common/json_line.h"
#include "server/store/database_error.h"
#include "server/store/message_cost.h"

#include <algorithm>
#include <string>

void CostRecount::add_account(qint64 id, const QString& username)
{
    QByteArray json;
    append_json_string(json, username);
    json_usernames.insert(id, json);
}

void CostRecount::add_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text)
{
    const MessageCost cost =
        message_cost(json_username(sender_id), json_username(recipient_id), text);
    senders[sender_id] += cost.total();
    conversations[{std::min(sender_id, recipient_id), std::max(sender_id, recipient_id)}] +=
        cost.reply;
}

const QByteArray& CostRecount::json_username(qint64 id) const
{
    const auto found = json_usernames.constFind(id);
    if (found == json_usernames.cend())
        throw DatabaseError("counting the costs of the messages: no account " + std::to_string(id));
    return *found;
}
