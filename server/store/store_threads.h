// SPDX-License-Identifier: MIT

#pragma once

#include "server/result_queue.h"
#include "server/store/store_questions.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Answers the service's questions on worker threads, each with a database connection of its
// own: a question waits a round trip at least, and on a link that has gone silent it waits for
// as long as the silence lasts. Answers are collected on the loop's thread; notify_fd()
// becomes readable when some are waiting. One more worker serves the lookout lane alone.
class StoreThreads final : public StoreQuestions
{
public:
    // Opens one store on `database` for each of `threads` reading workers and the lookout; throws
    // DatabaseError when one cannot be opened, and StartupError when the threads cannot wake the
    // loop.
    StoreThreads(const QString& database, int threads);
    ~StoreThreads() override;
    StoreThreads(const StoreThreads&) = delete;
    StoreThreads& operator=(const StoreThreads&) = delete;

    int threads() const override { return static_cast<int>(workers.size()) - 1; }
    void submit(Question question, Done done, Lane lane = Lane::Reading) override;
    int notify_fd() const override { return answers.notify_fd(); }
    QList<Answer> take_answers() override { return answers.take(); }

private:
    struct Job
    {
        Question question;
        Done done;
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
