// SPDX-License-Identifier: MIT

#pragma once

#include "server/result_queue.h"
#include "server/store/store.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Stores the messages of sends on worker threads, each with a database connection of its own,
// so that the event loop never waits for a commit: a commit waits for the disk, and meanwhile
// every other client of the server would wait too. On PostgreSQL, commits that arrive
// together are written together, so several workers also store more messages a second than
// one could. Results are collected on the loop's thread; notify_fd() becomes readable when
// some are waiting.
class MessageWriter
{
public:
    struct Job
    {
        quint64 ticket = 0;
        qint64 sender_id = 0;
        qint64 recipient_id = 0;
        // UTF-8.
        QByteArray text;
        // Empty when the send names none.
        QByteArray send_key;
        MessageCost cost;
        // When the client can no longer be answered: a message not committed by then is not
        // committed at all, since nobody would learn that it was.
        std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::time_point::max();
    };
    struct Result
    {
        quint64 ticket = 0;
        // Who has no room for the message, which is then not stored.
        NoRoom no_room = NoRoom::None;
        // The DatabaseError that the store threw, or none when the message is stored.
        std::exception_ptr failure;
    };

    // Opens one store on `database` for each of `threads` workers; throws DatabaseError
    // when one cannot be opened, and StartupError when the threads cannot wake the loop. Every
    // message is stored within `limits`.
    MessageWriter(const QString& database, int threads, const SendLimits& limits);
    ~MessageWriter();
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;

    // Jobs are taken in the order given. A job is done even when its client has gone by then:
    // what matters is that no message is acknowledged before it is stored.
    void submit(Job job);
    int notify_fd() const { return results.notify_fd(); }
    // The results that are ready, oldest first; also clears notify_fd().
    QList<Result> take_results() { return results.take(); }

private:
    void work(Store& store);

    ResultQueue<Result> results;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> waiting;
    bool stopping = false;
    const SendLimits limits;
    std::vector<std::unique_ptr<Store>> stores;
    std::vector<std::thread> workers;
};
