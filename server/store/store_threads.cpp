// SPDX-License-Identifier: MIT

#include "server/store/store_threads.h"

#include "server/store/database_error.h"
#include "server/store/store.h"

StoreThreads::StoreThreads(const QString& database, int threads)
{
    for (int i = 0; i <= threads; ++i)
        stores.push_back(open_store(database));
    workers.emplace_back([this, &store = *stores[0]] { work(store, lookout); });
    for (int i = 1; i <= threads; ++i)
        workers.emplace_back([this, &store = *stores[i]] { work(store, reading); });
}

StoreThreads::~StoreThreads()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    reading.wake.notify_all();
    lookout.wake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

void StoreThreads::submit(Question question, Done done, Lane lane)
{
    Queue& queue = lane == Lane::Lookout ? lookout : reading;
    {
        const std::lock_guard lock(mutex);
        queue.jobs.push_back({std::move(question), std::move(done)});
    }
    queue.wake.notify_one();
}

void StoreThreads::work(Store& store, Queue& queue)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            queue.wake.wait(lock, [&] { return stopping || !queue.jobs.empty(); });
            if (stopping)
                return;
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        Answer answer{std::move(job.done), {}};
        try {
            job.question(store);
        } catch (const DatabaseError&) {
            answer.failure = std::current_exception();
        }
        // The question's captures are let go here, off the loop.
        job.question = nullptr;
        answers.put(std::move(answer));
    }
}
