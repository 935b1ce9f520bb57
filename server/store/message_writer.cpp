// SPDX-License-Identifier: MIT

#include "server/store/message_writer.h"

#include "server/store/database_error.h"

MessageWriter::MessageWriter(const QString& database, int threads, const SendLimits& limits)
    : limits(limits)
{
    for (int i = 0; i < threads; ++i)
        stores.push_back(open_store(database));
    for (const std::unique_ptr<Store>& store : stores)
        workers.emplace_back([this, &store = *store] { work(store); });
}

MessageWriter::~MessageWriter()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

void MessageWriter::submit(Job job)
{
    {
        const std::lock_guard lock(mutex);
        waiting.push_back(std::move(job));
    }
    wake.notify_one();
}

void MessageWriter::work(Store& store)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !waiting.empty(); });
            // Messages not yet stored at a stop were never acknowledged.
            if (stopping)
                return;
            job = std::move(waiting.front());
            waiting.pop_front();
        }
        Result result{job.ticket, NoRoom::None, {}};
        try {
            // The database's clock stamps the message. The deadline is looked at last before
            // the commit, so that a message whose client has gone is rolled back, not stored
            // behind the messages sent since.
            store.in_transaction([&] {
                result.no_room = store
                                     .add_message_within(job.sender_id, job.recipient_id, job.text,
                                                         job.cost, limits, job.send_key)
                                     .no_room;
                if (std::chrono::steady_clock::now() >= job.deadline)
                    throw DatabaseError("storing a message: its client's time ran out first");
            });
        } catch (const DatabaseError&) {
            result.failure = std::current_exception();
        }
        results.put(std::move(result));
    }
}
