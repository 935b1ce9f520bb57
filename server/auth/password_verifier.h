// SPDX-License-Identifier: MIT

#pragma once

#include "common/password_hash.h"
#include "server/client_address.h"
#include "server/result_queue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

// Runs the slow argon2id checks on worker threads, so that the event loop never waits for
// one. Results are collected on the loop's thread; notify_fd() becomes readable when some
// are waiting.
//
// The checks are served fairly: each client address has a queue of its own, and the workers
// take one check from each address in turn, so that a client who sends many checks delays
// its own and not those of others: of the addresses with checks waiting, the one served least
// since it last had none goes next, so that a newcomer is not kept behind a round of
// guessers. A client address may have only a few checks waiting or running at once, and a
// check whose connection has gone can be taken back.
//
// A full queue makes room as fair queueing does: a new check takes the place of the newest
// check of the address with the most waiting (of those, of the username with the most), as
// long as that address would still have more waiting than the newcomer's; the dropped
// check's client is told the server is busy. So many guesses, from one address or for one
// username, cannot keep out a client that sends few. Checks from an address where the
// username has logged in before, and has not failed since, wait in a lane of their own that
// is served first and that the others never take room from: guessers elsewhere cannot keep
// the user out, however many addresses they have.
//
// Unknown usernames are checked against a decoy hash that costs what the dearest stored hash
// costs (at least the verifier's cost), and a password that fails against a cheaper hash is
// also checked against the decoy, so that a refusal takes as long as the dearest account's and
// tells nothing about which accounts exist.
class PasswordVerifier
{
public:
    struct Limits
    {
        int threads = 1;
        // Checks that wait for a worker, from all clients together.
        int queue = 64;
        // Checks that wait for a worker, from addresses where the username has logged in.
        int known_queue = 64;
        // Checks waiting or running for one client address.
        int per_client = 8;
    };

    struct Job
    {
        quint64 ticket = 0;
        ClientAddress client;
        QString username;
        QByteArray hash;
        QByteArray password;
        // A password that passes against a hash of another cost than the verifier's gets a
        // new hash at that cost, made by the worker.
        bool rehash = false;
        // The username has logged in from this address, and has not failed since.
        bool known = false;
    };
    struct Result
    {
        quint64 ticket = 0;
        bool valid = false;
        // The new hash, when the job asked for one and the password passed.
        QByteArray new_hash;
        // Whose check it was.
        ClientAddress client;
        QString username;
    };

    enum class Admission
    {
        Accepted,
        // The client address has all the checks it may have at once.
        TooManyAtOnce,
        // The queue is full, of checks no more crowded than this one.
        Busy,
    };

    // `cost` is the cost that rehashed passwords get, and of the decoy hash. Throws
    // StartupError when the threads cannot wake the loop.
    PasswordVerifier(const Limits& limits, HashCost cost);
    ~PasswordVerifier();
    PasswordVerifier(const PasswordVerifier&) = delete;
    PasswordVerifier& operator=(const PasswordVerifier&) = delete;

    // A hash that no password is known to match, for unknown usernames.
    QByteArray decoy() const;
    // Makes the decoy cost what a check against `hash` costs, when that is more than it costs
    // now; it never gets cheaper. Called with the dearest hash of the accounts as they are read.
    void match_decoy_to(const QByteArray& hash);

    Admission submit(Job job);
    // The tickets of the waiting checks that submit() dropped to make room, oldest first;
    // their clients are to be told that the server is busy.
    std::vector<quint64> take_dropped();
    // Drops the check of `ticket` if it still waits; a running check finishes, and its result
    // comes as usual.
    void cancel(quint64 ticket, const ClientAddress& client);
    int notify_fd() const { return results.notify_fd(); }
    // The results that are ready, oldest first; also clears notify_fd().
    QList<Result> take_results() { return results.take(); }

private:
    struct Activity
    {
        // Checks waiting or running.
        int at_once = 0;
        // Checks done since the address last had none at once.
        int served = 0;
    };
    using ActivityMap = std::unordered_map<ClientAddress, Activity, ClientAddress::Hash>;

    // The waiting checks of one kind, served one address at a time in turn.
    struct Lane
    {
        std::unordered_map<ClientAddress, std::deque<Job>, ClientAddress::Hash> waiting;
        // The addresses with waiting checks, in the order of their turns.
        std::deque<ClientAddress> turns;
        QHash<QString, int> by_username;
        int count = 0;
        int capacity = 0;

        void push(Job job);
        // The next check of the address served least, of those the first in turn.
        Job pop(const ActivityMap& activity);
        // Takes the check of `ticket` out, if it waits here.
        std::optional<Job> take(quint64 ticket, const ClientAddress& client);
        // Drops the check that a newcomer from `client` for `username` may take the place of,
        // returning its ticket; none when every waiting address has as few as the newcomer.
        std::optional<quint64> make_room(const ClientAddress& client, const QString& username);
    };

    void work();
    // Counts a check as done for its client; with the mutex held.
    void release(const ClientAddress& client);

    const Limits limits;
    const HashCost cost;
    ResultQueue<Result> results;
    mutable std::mutex mutex;
    std::condition_variable wake;
    // A hash that no password is known to match, and what a check against it costs (see
    // argon2id_work()); guarded by the mutex.
    QByteArray decoy_hash;
    qint64 decoy_work = 0;
    Lane known;
    Lane others;
    // By client address; addresses without checks waiting or running are not kept.
    ActivityMap activity;
    std::vector<quint64> dropped;
    bool stopping = false;
    std::vector<std::thread> workers;
};
