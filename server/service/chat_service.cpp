// SPDX-License-Identifier: MIT

#include "server/service/chat_service.h"

#include "common/json_line.h"
#include "common/utf8.h"
#include "server/service/request_log.h"
#include "server/service/timestamp.h"
#include "server/store/database_unavailable.h"

#include <sodium.h>

namespace {

// Beyond this, the least recently read conversations leave the cache.
constexpr qsizetype CONVERSATION_CACHE_BYTES = 256 * 1024 * 1024;
// Messages read from the store in one turn of the event loop for one reply: a few
// milliseconds of work for messages of usual length, some tens for the longest.
constexpr qint64 MESSAGES_PER_BATCH = 500;

const QByteArray& ok_line()
{
    static const QByteArray line = "{\"ok\": true}\n";
    return line;
}

constexpr QByteArrayView OK = "ok";

ChatService::Outcome answered(const Request& request, QByteArray response)
{
    ChatService::Outcome outcome;
    outcome.next = ChatService::Reply{std::move(response)};
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.result = OK;
    return outcome;
}

ChatService::Outcome refused(const Request& request, Refusal refusal)
{
    ChatService::Outcome outcome;
    outcome.next = ChatService::Reply{refusal_line(refusal)};
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.result = refusal_text(refusal);
    return outcome;
}

// A hash that no password is known to match, made fresh for each run.
QByteArray make_decoy_hash(HashCost cost)
{
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    return hash_password(QByteArrayView(reinterpret_cast<const char*>(secret), sizeof secret),
                         cost);
}

// Where the messages member begins in a full line: after the cursor's closing quote.
constexpr qsizetype MESSAGES_AT =
    ConversationCache::HEAD.size() + ConversationCursor::TEXT_SIZE + 1;

} // namespace

ChatService::ChatService(Store& store, RequestLog& log, HashCost decoy_cost)
    : store(store)
    , log(log)
    , decoy_hash(make_decoy_hash(decoy_cost))
    , conversations(CONVERSATION_CACHE_BYTES)
    , cursors(store.cursor_key(ConversationCursor::fresh_key()))
{
    notice_outside_changes();
    warn_of_other_costs(decoy_cost);
}

ChatService::Outcome ChatService::handle(QByteArrayView line)
{
    ParsedRequest parsed = parse_request(line);
    if (parsed.refusal)
        return refused(parsed.request, *parsed.refusal);
    Request& request = parsed.request;

    const KnownAccount* user = find(request.username);
    const CredentialCache::Digest digest =
        credentials.digest(request.username.toUtf8(), request.password.toUtf8());
    if (user && credentials.holds(user->account.id, digest))
        return perform(request, *user);

    Outcome outcome;
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.next =
        PasswordCheck{std::move(request), user ? user->account.password_hash : decoy_hash,
                      user ? user->account.id : 0, accounts_version, digest};
    return outcome;
}

ChatService::Outcome ChatService::resume(PasswordCheck check, bool password_valid,
                                         const QByteArray& new_hash)
{
    const KnownAccount* user = nullptr;
    if (password_valid && check.account_id != 0) {
        // The accounts may have been reloaded during the check; the result still holds if the
        // account kept the hash it was checked against.
        const KnownAccount* found = by_id.value(check.account_id);
        if (found && (check.accounts_version == accounts_version ||
                      found->account.password_hash == check.password_hash)) {
            user = found;
        }
    }
    if (!user)
        return refused(check.request, Refusal::BadCredentials);
    if (!new_hash.isEmpty())
        user = store_new_hash(*user, check.password_hash, new_hash);
    credentials.remember(user->account.id, check.digest);
    return perform(check.request, *user);
}

ChatService::Outcome ChatService::refuse(Refusal refusal)
{
    return refused(Request(), refusal);
}

ChatService::Outcome ChatService::stored(const QString& username, NoRoom no_room,
                                         const std::exception_ptr& failure)
{
    Request request;
    request.action = Action::Send;
    request.username = username;
    switch (no_room) {
    case NoRoom::Sender:
        return refused(request, Refusal::NoRoom);
    case NoRoom::Conversation:
        return refused(request, Refusal::ConversationFull);
    case NoRoom::None:
        break;
    }
    if (!failure)
        return answered(request, ok_line());
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseUnavailable& error) {
        note(error);
        return refused(request, Refusal::DatabaseUnavailable);
    } catch (const DatabaseError& error) {
        note(error);
        return refused(request, Refusal::NotStored);
    }
}

void ChatService::notice_outside_changes()
{
    try {
        const qint64 version = store.accounts_version();
        logged_failure.clear();
        if (version == accounts_read_at)
            return;
        load_accounts();
        accounts_read_at = version;
    } catch (const DatabaseError& error) {
        note(error);
    }
}

void ChatService::note(const DatabaseError& error)
{
    // A database that is down fails every request; the log says so once.
    if (logged_failure == error.what())
        return;
    logged_failure = error.what();
    log.note(logged_failure);
}

ChatService::Outcome ChatService::perform(const Request& request, const KnownAccount& user)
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

ChatService::Outcome ChatService::fetch(const Request& request, const KnownAccount& user)
{
    const KnownAccount* peer = find(request.counterpart);
    if (!peer)
        return refused(request, Refusal::UnknownPeer);

    const ConversationCache::Key key = ConversationCache::key(user.account.id, peer->account.id);
    if (request.after) {
        try {
            if (std::optional<QByteArray> reply = incremental_reply(request, key, user, *peer))
                return answered(request, std::move(*reply));
        } catch (const DatabaseError& error) {
            return refused_for_database(request, error);
        }
    }

    Outcome outcome;
    outcome.action = request.action;
    outcome.username = request.username;
    const quint64 ticket = ++last_build_ticket;
    outcome.next = BuildTicket{ticket};
    const auto [it, started] = builds.try_emplace(key);
    Build& build = it->second;
    if (!started) {
        // The reply being built will hold whatever was stored before this fetch came.
        build.waiting.emplace_back(ticket, request);
        return outcome;
    }

    build.user_id = user.account.id;
    build.user_json = user.json_username;
    build.peer_id = peer->account.id;
    build.peer_json = peer->json_username;
    // Usually the first batch brings every message there is to read, and the reply goes out
    // at once.
    try {
        if (read_batch(key, build)) {
            builds.erase(it);
            return full_reply(request, conversations.find(key)->line);
        }
    } catch (const DatabaseError& error) {
        builds.erase(it);
        return refused_for_database(request, error);
    }
    build.waiting.emplace_back(ticket, request);
    return outcome;
}

std::vector<std::pair<quint64, ChatService::Outcome>> ChatService::build_more()
{
    std::vector<std::pair<quint64, Outcome>> outcomes;
    for (auto it = builds.begin(); it != builds.end();) {
        Build& build = it->second;
        std::optional<Refusal> refusal;
        try {
            if (!read_batch(it->first, build)) {
                ++it;
                continue;
            }
        } catch (const DatabaseUnavailable& error) {
            note(error);
            refusal = Refusal::DatabaseUnavailable;
        } catch (const DatabaseError& error) {
            note(error);
            refusal = Refusal::NotRead;
        }
        for (const auto& [ticket, request] : build.waiting) {
            outcomes.emplace_back(
                ticket, refusal ? refused(request, *refusal)
                                : full_reply(request, conversations.find(it->first)->line));
        }
        it = builds.erase(it);
    }
    return outcomes;
}

ChatService::Outcome ChatService::send(const Request& request, const KnownAccount& user)
{
    const KnownAccount* recipient = find(request.counterpart);
    if (!recipient)
        return refused(request, Refusal::UnknownRecipient);

    Outcome outcome;
    outcome.action = request.action;
    outcome.username = request.username;
    QByteArray text = request.text.toUtf8();
    const MessageCost cost = message_cost(user.json_username, recipient->json_username, text);
    outcome.next =
        NewMessage{user.account.id, recipient->account.id, std::move(text), request.send_key, cost};
    return outcome;
}

std::optional<QByteArray> ChatService::incremental_reply(const Request& request,
                                                         ConversationCache::Key key,
                                                         const KnownAccount& user,
                                                         const KnownAccount& peer)
{
    const QByteArray after = request.after->toLatin1();
    const std::optional<ConversationCursor::Position> position = cursors.read(key, after);
    if (!position || !vouches_for(key, *position))
        return std::nullopt;

    Build names;
    names.user_id = user.account.id;
    names.user_json = user.json_username;
    names.peer_id = peer.account.id;
    names.peer_json = peer.json_username;
    ConversationCursor::Position newest = *position;
    qint64 read = 0;
    QByteArray records;
    store.read_conversation(user.account.id, peer.account.id, position->last_id, MESSAGES_PER_BATCH,
                            [&](const StoredMessage& stored) {
                                if (read++ > 0)
                                    records.append(", ");
                                append_record(records, names, stored);
                                newest = {stored.id, stored.sent_at_ms};
                            });
    // So much came since that the full reply, built a batch at a time, serves as well.
    if (read == MESSAGES_PER_BATCH)
        return std::nullopt;

    QByteArray reply = "{\"ok\": true, \"after\": \"";
    // With nothing new, the place is the one sent, and so is its cursor.
    reply.append(after).append("\", \"cursor\": \"");
    reply.append(read == 0 ? after : cursors.write(key, newest));
    reply.append("\", \"activity\": ").append(activity(user, peer));
    reply.append(", \"messages\": [").append(records).append("]}\n");
    return reply;
}

bool ChatService::vouches_for(ConversationCache::Key key,
                              const ConversationCursor::Position& position)
{
    // Every message there is comes after the start of the conversation.
    if (position.last_id == 0)
        return true;
    if (const ConversationCache::Line* cached = conversations.find(key);
        cached && cached->last_id == position.last_id) {
        return cached->last_sent_at_ms == position.last_sent_at_ms;
    }
    return store.message_time(key.first, key.second, position.last_id) == position.last_sent_at_ms;
}

QByteArray ChatService::activity(const KnownAccount& user, const KnownAccount& peer)
{
    std::vector<std::pair<qint64, qint64>> counts;
    store.read_message_counts(user.account.id, [&](qint64 sender_id, qint64 count) {
        if (sender_id != peer.account.id)
            counts.emplace_back(sender_id, count);
    });
    QByteArray out = "{";
    for (const auto& [sender_id, count] : counts) {
        const KnownAccount* sender = by_id.value(sender_id);
        if (!sender) {
            // An account added since the accounts were read.
            notice_outside_changes();
            sender = by_id.value(sender_id);
            if (!sender)
                continue;
        }
        if (out.size() > 1)
            out.append(", ");
        out.append(sender->json_username).append(": ").append(QByteArray::number(count));
    }
    return out.append('}');
}

ChatService::Outcome ChatService::full_reply(const Request& request, const QByteArray& line)
{
    if (!request.after)
        return answered(request, line);
    const KnownAccount* user = by_username.value(request.username);
    const KnownAccount* peer = by_username.value(request.counterpart);
    if (!user || !peer)
        return refused(request, Refusal::UnknownPeer);
    QByteArray counts;
    try {
        counts = activity(*user, *peer);
    } catch (const DatabaseError& error) {
        return refused_for_database(request, error);
    }
    QByteArray reply;
    reply.reserve(line.size() + counts.size() + 16);
    reply.append(QByteArrayView(line).first(MESSAGES_AT));
    reply.append(", \"activity\": ").append(counts);
    reply.append(QByteArrayView(line).sliced(MESSAGES_AT));
    return answered(request, std::move(reply));
}

ChatService::Outcome ChatService::refused_for_database(const Request& request,
                                                       const DatabaseError& error)
{
    note(error);
    if (dynamic_cast<const DatabaseUnavailable*>(&error))
        return refused(request, Refusal::DatabaseUnavailable);
    return refused(request, Refusal::NotRead);
}

bool ChatService::read_batch(ConversationCache::Key key, Build& build)
{
    // Whoever stored them, newer messages are in the store; for a cached conversation there
    // are usually none. A cached line may have been dropped from the cache meanwhile: the
    // reply is then built afresh.
    const ConversationCache::Line* cached = build.line ? nullptr : conversations.find(key);
    if (!cached && !build.line) {
        build.line.emplace();
        // The cursor goes in once the last message is read.
        build.line->line = ConversationCache::HEAD.toByteArray();
        build.line->line.append(ConversationCursor::TEXT_SIZE, '-').append("\", \"messages\": [");
    }
    qint64 read = 0;
    QByteArray record;
    store.read_conversation(
        build.user_id, build.peer_id, cached ? cached->last_id : build.line->last_id,
        MESSAGES_PER_BATCH, [&](const StoredMessage& stored) {
            ++read;
            if (cached) {
                record.clear();
                append_record(record, build, stored);
                conversations.append(key, record, stored.id, stored.sent_at_ms,
                                     cursors.write(key, {stored.id, stored.sent_at_ms}));
                return;
            }
            ConversationCache::Line& line = *build.line;
            if (line.count++ > 0)
                line.line.append(", ");
            append_record(line.line, build, stored);
            line.last_id = stored.id;
            line.last_sent_at_ms = stored.sent_at_ms;
        });
    if (read == MESSAGES_PER_BATCH)
        return false;
    if (build.line) {
        ConversationCache::Line& line = *build.line;
        line.line.replace(ConversationCache::HEAD.size(), ConversationCursor::TEXT_SIZE,
                          cursors.write(key, {line.last_id, line.last_sent_at_ms}));
        line.line.append("]}\n");
        conversations.insert(key, std::move(*build.line));
        build.line.reset();
    }
    return true;
}

void ChatService::append_record(QByteArray& out, const Build& build, const StoredMessage& stored)
{
    const auto json_username = [&](qint64 id) -> const QByteArray& {
        return id == build.user_id ? build.user_json : build.peer_json;
    };
    out.append("{\"sender\": ").append(json_username(stored.sender_id));
    out.append(", \"recipient\": ").append(json_username(stored.recipient_id));
    out.append(", \"text\": ");
    append_json_string(out, decode_utf8(stored.text));
    out.append(", \"timestamp\": \"");
    append_message_time(out, stored.sent_at_ms);
    out.append("\"}");
}

const ChatService::KnownAccount* ChatService::find(const QString& username)
{
    if (const KnownAccount* user = by_username.value(username))
        return user;
    notice_outside_changes();
    return by_username.value(username);
}

const ChatService::KnownAccount* ChatService::store_new_hash(const KnownAccount& user,
                                                             const QByteArray& checked_hash,
                                                             const QByteArray& new_hash)
{
    const qint64 id = user.account.id;
    const QString username = user.account.username;
    try {
        // A password changed meanwhile by another process is kept, never overwritten.
        store.in_transaction([&] {
            const std::optional<Account> stored = store.find_account(username);
            if (stored && stored->password_hash == checked_hash)
                store.set_password_hash(username, new_hash);
        });
    } catch (const DatabaseError& error) {
        note(error);
    }
    notice_outside_changes();
    const KnownAccount* reloaded = by_id.value(id);
    return reloaded ? reloaded : &user;
}

void ChatService::warn_of_other_costs(HashCost decoy_cost)
{
    qsizetype other = 0;
    for (const std::unique_ptr<KnownAccount>& user : known) {
        if (hash_needs_rehash(user->account.password_hash, decoy_cost))
            ++other;
    }
    if (other == 0)
        return;
    log.note("accounts whose password hash has another cost than --hash-cost: " +
             QByteArray::number(other) +
             "; each is hashed again when it next logs in (until then, a wrong password costs "
             "a check of each cost, so that its refusal takes as long as for an unknown user)");
}

void ChatService::load_accounts()
{
    std::vector<std::unique_ptr<KnownAccount>> loaded;
    QHash<QString, const KnownAccount*> loaded_by_username;
    QHash<qint64, const KnownAccount*> loaded_by_id;
    for (Account& account : store.accounts()) {
        auto user = std::make_unique<KnownAccount>();
        append_json_string(user->json_username, account.username);
        user->account = std::move(account);
        // A password checked before stays checked while its hash is unchanged.
        const KnownAccount* before = by_id.value(user->account.id);
        if (!before || before->account.password_hash != user->account.password_hash)
            credentials.forget(user->account.id);
        loaded_by_username.insert(user->account.username, user.get());
        loaded_by_id.insert(user->account.id, user.get());
        loaded.push_back(std::move(user));
    }
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (!loaded_by_id.contains(it.key()))
            credentials.forget(it.key());
    }
    known = std::move(loaded);
    by_username = std::move(loaded_by_username);
    by_id = std::move(loaded_by_id);
    ++accounts_version;
}
