// SPDX-License-Identifier: MIT

#include "server/auth/password_verifier.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace {

void wipe(QByteArray& secret)
{
    sodium_memzero(secret.data(), static_cast<size_t>(secret.size()));
}

} // namespace

PasswordVerifier::PasswordVerifier(const Limits& limits, HashCost cost)
    : limits(limits)
    , cost(cost)
{
    for (int i = 0; i < limits.threads; ++i)
        workers.emplace_back([this] { work(); });
}

PasswordVerifier::~PasswordVerifier()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        for (auto& [address, client] : clients) {
            for (Job& job : client.waiting)
                wipe(job.password);
        }
        clients.clear();
    }
    wake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

PasswordVerifier::Admission PasswordVerifier::submit(Job job)
{
    {
        const std::lock_guard lock(mutex);
        const auto found = clients.find(job.client);
        const int client_at_once = found == clients.end() ? 0 : found->second.at_once;
        if (client_at_once >= limits.per_client ||
            at_once_by_username.value(job.username) >= limits.per_username) {
            return Admission::TooManyAtOnce;
        }
        if (waiting_count >= limits.queue)
            return Admission::Busy;
        Client& client = clients[job.client];
        ++client.at_once;
        ++at_once_by_username[job.username];
        ++waiting_count;
        if (client.waiting.empty())
            turns.push_back(job.client);
        client.waiting.push_back(std::move(job));
    }
    wake.notify_one();
    return Admission::Accepted;
}

void PasswordVerifier::cancel(quint64 ticket, const ClientAddress& address)
{
    const std::lock_guard lock(mutex);
    const auto found = clients.find(address);
    if (found == clients.end())
        return;
    std::deque<Job>& waiting = found->second.waiting;
    const auto job = std::find_if(waiting.begin(), waiting.end(),
                                  [ticket](const Job& job) { return job.ticket == ticket; });
    if (job == waiting.end())
        return;
    wipe(job->password);
    const QString username = job->username;
    waiting.erase(job);
    --waiting_count;
    if (waiting.empty())
        turns.erase(std::find(turns.begin(), turns.end(), address));
    release(address, username);
}

void PasswordVerifier::release(const ClientAddress& address, const QString& username)
{
    const auto client = clients.find(address);
    if (--client->second.at_once == 0)
        clients.erase(client);
    const auto for_username = at_once_by_username.find(username);
    if (--*for_username == 0)
        at_once_by_username.erase(for_username);
}

void PasswordVerifier::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !turns.empty(); });
            if (stopping)
                return;
            const ClientAddress address = turns.front();
            turns.pop_front();
            std::deque<Job>& waiting = clients[address].waiting;
            job = std::move(waiting.front());
            waiting.pop_front();
            --waiting_count;
            if (!waiting.empty())
                turns.push_back(address);
        }
        Result result{
            job.ticket, verify_password(job.hash, job.password), {}, job.client, job.username};
        if (result.valid && job.rehash && hash_needs_rehash(job.hash, cost)) {
            try {
                result.new_hash = hash_password(job.password, cost);
            } catch (const std::runtime_error&) {
                // Without the memory for it the old hash stays; the next login tries again.
            }
        }
        wipe(job.password);
        {
            const std::lock_guard lock(mutex);
            // The destructor let go of every client while this check ran.
            if (stopping)
                return;
            release(job.client, job.username);
        }
        results.put(std::move(result));
    }
}
