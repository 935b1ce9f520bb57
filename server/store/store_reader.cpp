// SPDX-License-Identifier: MIT

#include "server/store/store_reader.h"

#include "server/store/database_error.h"
#include "server/store/store.h"

StoreReader::StoreReader(const QString& database, int threads)
{
    for (int i = 0; i <= threads; ++i)
        stores.push_back(open_store(database));
    workers.emplace_back([this, &store = *stores[0]] { work(store, lookout); });
    for (int i = 1; i <= threads; ++i)
        workers.emplace_back([this, &store = *stores[i]] { work(store, reading); });
}

StoreReader::~StoreReader()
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

void StoreReader::submit(quint64 ticket, Question question, Lane lane)
{
    Queue& queue = lane == Lane::Lookout ? lookout : reading;
    {
        const std::lock_guard lock(mutex);
        queue.jobs.push_back({ticket, std::move(question)});
    }
    queue.wake.notify_one();
}

void StoreReader::work(Store& store, Queue& queue)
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
        Answer answer{job.ticket, {}};
        try {
            job.question(store);
        } catch (const DatabaseError&) {
            answer.failure = std::current_exception();
        }
        answers.put(std::move(answer));
    }
}
