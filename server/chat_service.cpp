// SPDX-License-Identifier: MIT

#include "server/chat_service.h"

#include "common/json_line.h"
#include "common/utf8.h"
#include "server/database_error.h"
#include "server/request_log.h"
#include "server/timestamp.h"

#include <sodium.h>

namespace {

// Beyond this, the least recently read conversations leave the cache.
constexpr qsizetype CONVERSATION_CACHE_BYTES = 256 * 1024 * 1024;

// The array is built on the first call and then shared: answered() takes its response by value,
// which for a QByteArray copies a reference and not the text.
const QByteArray& ok_line()
{
    static const QByteArray line = "{\"ok\": true}\n";
    return line;
}

constexpr QByteArrayView OK = "ok";

// Leaves pending empty, which tells the caller that the response can go out without a password
// check.
ChatService::Outcome answered(const Request& request, QByteArray response)
{
    return {std::move(response), std::nullopt, request.action, request.username, OK};
}

ChatService::Outcome refused(const Request& request, Refusal refusal)
{
    return {refusal_line(refusal), std::nullopt, request.action, request.username,
            refusal_text(refusal)};
}

// A hash that no password is known to match, made fresh for each run.
QByteArray make_decoy_hash(HashCost cost)
{
    unsigned char secret[32];
    // Random bytes, so the password behind the decoy cannot be read from the source. They are
    // handed on with their length, since one of them may be zero.
    randombytes_buf(secret, sizeof secret);
    return hash_password(QByteArrayView(reinterpret_cast<const char*>(secret), sizeof secret),
                         cost);
}

} // namespace

ChatService::ChatService(Database& database, RequestLog& log, HashCost decoy_cost)
    : database(database)
    , log(log)
    , decoy_hash(make_decoy_hash(decoy_cost))
    , conversations(CONVERSATION_CACHE_BYTES)
{
    // The version is read before the accounts, so a change that lands in between leaves an older
    // version here and causes one more load later. Read after them, it would go unnoticed.
    data_version = database.data_version();
    last_message_id = database.last_message_id();
    load_accounts();
}

// Answers at once if the line does not parse or the credential cache holds this password for the
// account. Otherwise the Outcome carries a Pending: the caller checks the password against its
// hash and hands the result to resume().
ChatService::Outcome ChatService::handle(QByteArrayView line)
{
    ParsedRequest parsed = parse_request(line);
    if (parsed.refusal)
        return refused(parsed.request, *parsed.refusal);
    Request& request = parsed.request;

    const Known* user = find(request.username);
    const CredentialCache::Digest digest =
        credentials.digest(request.username.toUtf8(), request.password.toUtf8());
    if (user && credentials.holds(user->account.id, digest))
        return perform(request, *user);

    Outcome outcome;
    // Copied before the request is moved into the Pending below.
    outcome.action = request.action;
    outcome.username = request.username;
    // An unknown user gets the decoy hash and account id 0, so there is a hash to check either
    // way, and resume() refuses id 0 whatever the check says.
    outcome.pending = Pending{std::move(request), user ? user->account.password_hash : decoy_hash,
                              user ? user->account.id : 0, accounts_version, digest};
    return outcome;
}

ChatService::Outcome ChatService::resume(Pending pending, bool password_valid)
{
    const Known* user = nullptr;
    if (password_valid && pending.account_id != 0) {
        // The accounts may have been reloaded during the check; the result still holds if the
        // account kept the hash it was checked against.
        const Known* found = by_id.value(pending.account_id);
        // A check begun and resumed at accounts_version 3 needs no comparison of hashes; resumed
        // at version 4, it counts only if the account still has the same hash. An account that is
        // gone is not found.
        if (found && (pending.accounts_version == accounts_version ||
                      found->account.password_hash == pending.password_hash)) {
            user = found;
        }
    }
    if (!user)
        return refused(pending.request, Refusal::BadCredentials);
    // Lets handle() perform the next request with the same digest without a check.
    credentials.remember(user->account.id, pending.digest);
    return perform(pending.request, *user);
}

ChatService::Outcome ChatService::refuse(Refusal refusal)
{
    return refused(Request(), refusal);
}

void ChatService::notice_outside_changes()
{
    try {
        const qint64 version = database.data_version();
        if (version == data_version)
            return;
        data_version = version;
        load_accounts();
        // Another process stored messages (a second server on the same file, say): the
        // cached conversations may lack them.
        const qint64 newest = database.last_message_id();
        if (newest != last_message_id) {
            last_message_id = newest;
            conversations.clear();
        }
    } catch (const DatabaseError& error) {
        log.note(error.what());
    }
}

// Expects a user whose password has been checked: handle() calls it on a cache hit, resume() after
// a valid check.
ChatService::Outcome ChatService::perform(const Request& request, const Known& user)
{
    switch (request.action) {
    case Action::Ping:
        return answered(request, ok_line());
    case Action::Fetch:
        return fetch(request, user);
    case Action::Send:
        return send(request, user);
    case Action::None:
        break;
    }
    return refused(request, Refusal::UnknownAction);
}

ChatService::Outcome ChatService::fetch(const Request& request, const Known& user)
{
    const Known* peer = find(request.counterpart);
    if (!peer)
        return refused(request, Refusal::UnknownPeer);

    const ConversationCache::Key key = ConversationCache::key(user.account.id, peer->account.id);
    if (const QByteArray* line = conversations.find(key))
        return answered(request, *line);

    qsizetype count = 0;
    QByteArray line;
    try {
        line = conversation_line(user, *peer, count);
    } catch (const DatabaseError& error) {
        log.note(error.what());
        return refused(request, Refusal::NotRead);
    }
    // The cache gets the line before it is moved into the response; the other way round it would
    // store an emptied array. A failed read returns earlier and stores nothing.
    conversations.insert(key, line, count);
    return answered(request, std::move(line));
}

ChatService::Outcome ChatService::send(const Request& request, const Known& user)
{
    const Known* recipient = find(request.counterpart);
    if (!recipient)
        return refused(request, Refusal::UnknownRecipient);

    // Taken once, so that the stored message and the cached record show the same time.
    const qint64 sent_at = unix_time_ms();
    try {
        // Stored first: a message that the database refuses is neither cached nor confirmed.
        // Keeping the new id here stops notice_outside_changes() from taking this send for an
        // outside one.
        last_message_id = database.add_message(user.account.id, recipient->account.id, sent_at,
                                               request.text.toUtf8());
    } catch (const DatabaseError& error) {
        log.note(error.what());
        return refused(request, Refusal::NotStored);
    }

    QByteArray record;
    append_record(record, user.json_username, recipient->json_username, request.text, sent_at);
    conversations.append(ConversationCache::key(user.account.id, recipient->account.id), record);
    return answered(request, ok_line());
}

// Without messages the result is {"ok": true, "messages": []} and a newline. The count also places
// the separators: it is 0 before the first record, which gets none, and 1 before the second, which
// gets a comma.
QByteArray ChatService::conversation_line(const Known& one, const Known& other, qsizetype& count)
{
    QByteArray line = "{\"ok\": true, \"messages\": [";
    database.read_conversation(one.account.id, other.account.id, [&](const StoredMessage& stored) {
        if (count++ > 0)
            line.append(", ");
        const Known& sender = stored.sender_id == one.account.id ? one : other;
        const Known& recipient = stored.recipient_id == one.account.id ? one : other;
        append_record(line, sender.json_username, recipient.json_username, decode_utf8(stored.text),
                      stored.sent_at_ms);
    });
    line.append("]}\n");
    return line;
}

// The two names come in as finished JSON strings, quotes included, from load_accounts(); only the
// text is still to be escaped.
void ChatService::append_record(QByteArray& out, QByteArrayView sender, QByteArrayView recipient,
                                QStringView text, qint64 sent_at_ms)
{
    out.append("{\"sender\": ").append(sender);
    out.append(", \"recipient\": ").append(recipient);
    out.append(", \"text\": ");
    append_json_string(out, text);
    out.append(", \"timestamp\": \"");
    append_message_time(out, sent_at_ms);
    out.append("\"}");
}

// A miss may be an account that another process has just added, so it looks for outside changes
// and tries once more. A hit does not ask the database.
const ChatService::Known* ChatService::find(const QString& username)
{
    if (const Known* user = by_username.value(username))
        return user;
    notice_outside_changes();
    return by_username.value(username);
}

void ChatService::load_accounts()
{
    std::vector<std::unique_ptr<Known>> loaded;
    QHash<QString, const Known*> loaded_by_username;
    QHash<qint64, const Known*> loaded_by_id;
    for (Account& account : database.accounts()) {
        auto user = std::make_unique<Known>();
        // Encoded once for all later records, and before the next line moves the account away.
        append_json_string(user->json_username, account.username);
        user->account = std::move(account);
        // A password checked before stays checked while its hash is unchanged.
        const Known* before = by_id.value(user->account.id);
        if (!before || before->account.password_hash != user->account.password_hash)
            credentials.forget(user->account.id);
        // The maps point at the Known objects, which stay in place when the vector grows, as each
        // has its own allocation.
        loaded_by_username.insert(user->account.username, user.get());
        loaded_by_id.insert(user->account.id, user.get());
        loaded.push_back(std::move(user));
    }
    // Goes through the previous load, so it must run before by_id is replaced. If that held ids 1,
    // 2 and 3 and the new one holds 1 and 3, the credentials of 2 are forgotten.
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (!loaded_by_id.contains(it.key()))
            credentials.forget(it.key());
    }
    known = std::move(loaded);
    by_username = std::move(loaded_by_username);
    by_id = std::move(loaded_by_id);
    ++accounts_version;
}
