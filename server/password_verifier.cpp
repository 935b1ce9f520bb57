// SPDX-License-Identifier: MIT

#include "server/password_verifier.h"

#include "server/password_hash.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

// Passes password checks to a fixed set of threads and their outcomes back by ticket. submit()
// queues a job and wakes a worker; work() checks it without holding the lock, stores the result
// and then writes to the eventfd, which tells the event loop to call take_results(). One mutex
// guards the jobs, the results and the stopping flag. With several workers, results come in the
// order the checks finish.
PasswordVerifier::PasswordVerifier(int threads, int queue_limit)
    : queue_limit(queue_limit)
{
    event_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event_fd.is_open())
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([this] { work(); });
}

PasswordVerifier::~PasswordVerifier()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        // Jobs still waiting are wiped and dropped without a result; a check already running
        // finishes before its thread is joined.
        for (Job& job : jobs)
            sodium_memzero(job.password.data(), static_cast<size_t>(job.password.size()));
        jobs.clear();
    }
    wake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

bool PasswordVerifier::submit(Job job)
{
    {
        const std::lock_guard lock(mutex);
        // Only waiting jobs count: with a limit of 8 and 2 busy threads, 10 can be in hand.
        if (static_cast<qsizetype>(jobs.size()) >= queue_limit)
            return false;
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
}

QList<PasswordVerifier::Result> PasswordVerifier::take_results()
{
    quint64 count = 0;
    // The counter is cleared before the list is taken. The other way round, a result added in
    // between could lose its wake-up and stay behind; this way the worst is a wake-up that finds
    // nothing.
    while (::read(event_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    const std::lock_guard lock(mutex);
    return std::exchange(results, {});
}

void PasswordVerifier::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (stopping)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        const bool valid = verify_password(job.hash, job.password);
        sodium_memzero(job.password.data(), static_cast<size_t>(job.password.size()));
        {
            const std::lock_guard lock(mutex);
            results.append({job.ticket, valid});
        }
        const quint64 one = 1;
        while (::write(event_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}
