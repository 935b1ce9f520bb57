// SPDX-License-Identifier: MIT

#pragma once

#include "server/auth/password_hash.h"
#include "server/net/client_address.h"
#include "server/result_queue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// Runs the slow argon2id checks on worker threads, so that the event loop never waits for
// one. Results are collected on the loop's thread; notify_fd() becomes readable when some
// are waiting.
//
// The checks are served fairly: each client address has a queue of its own, and the workers
// take one check from each address in turn, so that a client who sends many checks delays
// its own and not those of others. A client address and a username may each have only a few
// checks waiting or running at once, and a check whose connection has gone can be taken back.
class PasswordVerifier
{
public:
    struct Limits
    {
        int threads = 1;
        // Checks that wait for a worker, from all clients together.
        int queue = 64;
        // Checks waiting or running for one client address, and for one username.
        int per_client = 8;
        int per_username = 8;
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
        // The client address or the username has all the checks it may have at once.
        TooManyAtOnce,
        // The queue is full.
        Busy,
    };

    // `cost` is the cost that rehashed passwords get. Throws StartupError when the threads
    // cannot wake the loop.
    PasswordVerifier(const Limits& limits, HashCost cost);
    ~PasswordVerifier();
    PasswordVerifier(const PasswordVerifier&) = delete;
    PasswordVerifier& operator=(const PasswordVerifier&) = delete;

    Admission submit(Job job);
    // Drops the check of `ticket` if it still waits; a running check finishes, and its result
    // comes as usual.
    void cancel(quint64 ticket, const ClientAddress& client);
    int notify_fd() const { return results.notify_fd(); }
    // The results that are ready, oldest first; also clears notify_fd().
    QList<Result> take_results() { return results.take(); }

private:
    struct Client
    {
        std::deque<Job> waiting;
        int at_once = 0;
    };

    void work();
    // Counts a check as done for its client and username; with the mutex held.
    void release(const ClientAddress& client, const QString& username);

    const Limits limits;
    const HashCost cost;
    ResultQueue<Result> results;
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<ClientAddress, Client, ClientAddress::Hash> clients;
    // The clients with waiting checks, in the order of their turns.
    std::deque<ClientAddress> turns;
    QHash<QString, int> at_once_by_username;
    int waiting_count = 0;
    bool stopping = false;
    std::vector<std::thread> workers;
};
