// SPDX-License-Identifier: MIT

#pragma once

#include "server/result_queue.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Store;

// Asks the store questions on worker threads, each with a database connection of its own, so
// that the event loop never waits for the database: a question waits a round trip at least,
// and on a link that has gone silent it waits for as long as the silence lasts. Answers are
// collected on the loop's thread; notify_fd() becomes readable when some are waiting.
// One more worker serves the lookout lane alone: its short questions tell whether the
// database answers at all, and never wait behind the reading of a long conversation.
class StoreReader
{
public:
    // Runs on a worker, against its store; puts what it learns where the loop will find it
    // once the answer has come. May throw DatabaseError.
    using Question = std::function<void(Store&)>;
    struct Answer
    {
        quint64 ticket = 0;
        // The DatabaseError that the question threw, or none.
        std::exception_ptr failure;
    };

    enum class Lane
    {
        Reading,
        Lookout
    };

    // Opens one store on `database` for each of `threads` reading workers and the lookout; throws
    // DatabaseError when one cannot be opened, and StartupError when the threads cannot wake the
    // loop.
    StoreReader(const QString& database, int threads);
    ~StoreReader();
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

    // The reading workers.
    int threads() const { return static_cast<int>(workers.size()) - 1; }
    // Questions are taken in the order given, each by the next free worker of its lane.
    void submit(quint64 ticket, Question question, Lane lane = Lane::Reading);
    int notify_fd() const { return answers.notify_fd(); }
    // The answers that are ready, oldest first; also clears notify_fd().
    QList<Answer> take_answers() { return answers.take(); }

private:
    struct Job
    {
        quint64 ticket = 0;
        Question question;
    };

    struct Queue
    {
        std::deque<Job> jobs;
        std::condition_variable wake;
    };

    void work(Store& store, Queue& queue);

    ResultQueue<Answer> answers;
    std::mutex mutex;
    Queue reading;
    Queue lookout;
    bool stopping = false;
    std::vector<std::unique_ptr<Store>> stores;
    std::vector<std::thread> workers;
};
