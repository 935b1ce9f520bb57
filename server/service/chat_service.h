// SPDX-License-Identifier: MIT

#pragma once

#include "server/auth/credential_cache.h"
#include "server/auth/password_hash.h"
#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"
#include "server/service/request.h"
#include "server/store/store.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class DatabaseError;
class RequestLog;

// What the server does with a request line, apart from the network: checks the credentials,
// answers ping, fetch and send, and keeps the accounts and recent conversations in memory.
// Other processes may write to the same store (the management commands, more servers): every
// fetch reads the messages stored since its cached line, and the accounts are read again when
// the store says that they changed.
// A password that has not passed before needs the slow hash check; handle() then hands the
// request back as a PasswordCheck, and the caller runs the check elsewhere and calls resume().
// A send's message, whose commit waits for the disk, is handed back the same way, to be stored
// elsewhere and answered with stored().
// A fetch whose reply needs more messages than one batch read from the store gets a build
// ticket instead of its reply: the caller calls build_more() once a turn, so that a long
// conversation is read a batch at a time between the other requests, until the reply comes.
// Every fetch reply carries a cursor; a fetch that sends one back as `after` gets only the
// messages since, when the cursor is one of this conversation that the store can extend, and
// the message counts of the user's other conversations.
class ChatService
{
public:
    // The response line.
    struct Reply
    {
        QByteArray line;
    };

    // A request that waits for its password to be checked against `password_hash`.
    struct PasswordCheck
    {
        Request request;
        QByteArray password_hash;
        // 0 when the username is unknown: the password is then checked against a decoy hash,
        // so that an unknown user takes as long to refuse as a wrong password.
        qint64 account_id = 0;
        quint64 accounts_version = 0;
        CredentialCache::Digest digest{};
    };

    // The message of a send, which the caller stores off the event loop and then passes on to
    // stored().
    struct NewMessage
    {
        qint64 sender_id = 0;
        qint64 recipient_id = 0;
        // UTF-8.
        QByteArray text;
        // Empty when the send names none.
        QByteArray send_key;
        MessageCost cost;
    };

    // A fetch whose reply is being built; build_more() answers it.
    struct BuildTicket
    {
        quint64 ticket = 0;
    };

    struct Outcome
    {
        // The response, or what must be done elsewhere before there is one.
        std::variant<Reply, PasswordCheck, NewMessage, BuildTicket> next;
        // For the log.
        Action action = Action::None;
        QString username;
        QByteArrayView result;
    };

    ChatService(Store& store, RequestLog& log, HashCost decoy_cost);

    Outcome handle(QByteArrayView line);
    // `new_hash`, when not empty, is the password hashed again at the server's cost, which
    // replaces the stored hash if that is still the one checked.
    Outcome resume(PasswordCheck check, bool password_valid, const QByteArray& new_hash = {});
    // A refusal that the network side decides on (too long, too slow, busy).
    static Outcome refuse(Refusal refusal);
    // The answer to `username`'s send once its message is stored, or was not for want of
    // room (`no_room` says whose), or once storing it failed with `failure`, a DatabaseError.
    Outcome stored(const QString& username, NoRoom no_room, const std::exception_ptr& failure);

    // Takes in the accounts that other processes added or changed in the store.
    void notice_outside_changes();

    // Whether any reply is being built.
    bool building() const { return !builds.empty(); }
    // Reads the next batch of every reply being built, and returns the outcomes of the
    // fetches that are answered now, by build ticket.
    std::vector<std::pair<quint64, Outcome>> build_more();

private:
    // An account of the store as the service holds it between loads.
    struct KnownAccount
    {
        Account account;
        // The username as a JSON string, ready for message records.
        QByteArray json_username;
    };

    // A fetch reply on its way into the cache, read from the store a batch at a time, and
    // the fetches that wait for it.
    struct Build
    {
        // The two sides of the conversation, as the fetch that started the build names them:
        // its user and the peer; the fetches that wait may come from either side.
        qint64 user_id = 0;
        qint64 peer_id = 0;
        // Their usernames as JSON strings.
        QByteArray user_json;
        QByteArray peer_json;
        // The reply so far, while the conversation is not cached; when it is, the batches go
        // straight into the cached line.
        std::optional<ConversationCache::Line> line;
        std::vector<std::pair<quint64, Request>> waiting;
    };

    Outcome perform(const Request& request, const KnownAccount& user);
    Outcome fetch(const Request& request, const KnownAccount& user);
    Outcome send(const Request& request, const KnownAccount& user);
    // The reply that holds only what came after the request's cursor, or nothing when the
    // cursor is not one to vouch for or too much came since.
    std::optional<QByteArray> incremental_reply(const Request& request, ConversationCache::Key key,
                                                const KnownAccount& user, const KnownAccount& peer);
    // Whether the message a cursor names is still the conversation's message of that id.
    bool vouches_for(ConversationCache::Key key, const ConversationCursor::Position& position);
    // {"<username>": <messages sent to the user>, ...} for every account but `peer` that has
    // sent the user a message.
    QByteArray activity(const KnownAccount& user, const KnownAccount& peer);
    // The answer to a fetch from the conversation's full line, with the activity when the
    // fetch sent a cursor.
    Outcome full_reply(const Request& request, const QByteArray& line);
    Outcome refused_for_database(const Request& request, const DatabaseError& error);
    // Reads the next batch of messages into the reply; true once the reply, in the cache,
    // holds every message stored.
    bool read_batch(ConversationCache::Key key, Build& build);
    static void append_record(QByteArray& out, const Build& build, const StoredMessage& stored);
    // The account, after taking in outside changes if it is not known yet.
    const KnownAccount* find(const QString& username);
    // The account after storing its password's new hash, or as it was when that fails.
    const KnownAccount* store_new_hash(const KnownAccount& user, const QByteArray& checked_hash,
                                       const QByteArray& new_hash);
    void warn_of_other_costs(HashCost decoy_cost);
    void load_accounts();
    void note(const DatabaseError& error);

    Store& store;
    RequestLog& log;
    const QByteArray decoy_hash;
    // Owns the accounts; the maps point into it.
    std::vector<std::unique_ptr<KnownAccount>> known;
    QHash<QString, const KnownAccount*> by_username;
    QHash<qint64, const KnownAccount*> by_id;
    quint64 accounts_version = 0;
    // The store's count of account changes when the accounts were read.
    qint64 accounts_read_at = -1;
    // The last failure written to the log, which is not repeated while it lasts.
    QByteArray logged_failure;
    CredentialCache credentials;
    ConversationCache conversations;
    const ConversationCursor cursors;
    std::map<ConversationCache::Key, Build> builds;
    quint64 last_build_ticket = 0;
};
