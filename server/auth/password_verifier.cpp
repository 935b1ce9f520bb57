// SPDX-License-Identifier: MIT

#include "server/auth/password_verifier.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace {

// sodium_memzero() is not optimised away, as a plain memset() of a buffer about to be freed may
// be.
void wipe(QByteArray& secret)
{
    sodium_memzero(secret.data(), static_cast<size_t>(secret.size()));
}

} // namespace

PasswordVerifier::PasswordVerifier(const Limits& limits, HashCost cost)
    : limits(limits)
    , cost(cost)
    , decoy_hash(make_decoy_hash(cost))
    , decoy_work(work_of(cost))
{
    known.capacity = limits.known_queue;
    others.capacity = limits.queue;
    // The threads start last, because work() uses the lanes, the decoy and the mutex at once.
    for (int i = 0; i < limits.threads; ++i)
        workers.emplace_back([this] { work(); });
}

PasswordVerifier::~PasswordVerifier()
{
    {
        const std::lock_guard lock(mutex);
        // Set under the mutex, so that no worker can miss it between testing its condition and
        // going to sleep.
        stopping = true;
        for (Lane* lane : {&known, &others}) {
            for (auto& [address, waiting] : lane->waiting) {
                for (Job& job : waiting)
                    wipe(job.password);
            }
            *lane = Lane();
        }
        activity.clear();
    }
    wake.notify_all();
    // A check already running is not interrupted, so joining can take as long as that check does.
    for (std::thread& worker : workers)
        worker.join();
}

PasswordVerifier::Admission PasswordVerifier::submit(Job job)
{
    {
        const std::lock_guard lock(mutex);
        // Running checks count too, since at_once drops in release() after the check, not when a
        // worker takes the job.
        const auto found = activity.find(job.client);
        if (found != activity.end() && found->second.at_once >= limits.per_client)
            return Admission::TooManyAtOnce;
        Lane& lane = job.known ? known : others;
        if (lane.count >= lane.capacity) {
            const std::optional<quint64> room = lane.make_room(job.client, job.username);
            if (!room)
                return Admission::Busy;
            dropped.push_back(*room);
        }
        ++activity[job.client].at_once;
        lane.push(std::move(job));
    }
    // Notified after the lock is released, so that the woken worker does not block on it straight
    // away.
    wake.notify_one();
    return Admission::Accepted;
}

std::vector<quint64> PasswordVerifier::take_dropped()
{
    const std::lock_guard lock(mutex);
    // The list is left empty, so each ticket is reported once.
    return std::exchange(dropped, {});
}

void PasswordVerifier::cancel(quint64 ticket, const ClientAddress& address)
{
    const std::lock_guard lock(mutex);
    // The caller need not know the lane. A ticket in neither is running or finished, and its count
    // is left to the worker.
    for (Lane* lane : {&known, &others}) {
        if (std::optional<Job> job = lane->take(ticket, address)) {
            wipe(job->password);
            release(address);
            return;
        }
    }
}

void PasswordVerifier::release(const ClientAddress& address)
{
    // The address must have an entry, as the iterator is used unchecked. Erasing it at zero also
    // discards `served`, so an address that comes back starts again at 0.
    const auto client = activity.find(address);
    if (--client->second.at_once == 0)
        activity.erase(client);
}

void PasswordVerifier::Lane::push(Job job)
{
    std::deque<Job>& queue = waiting[job.client];
    // An address stands in `turns` exactly once while it has jobs waiting, so it is added only
    // when its queue was empty.
    if (queue.empty())
        turns.push_back(job.client);
    ++by_username[job.username];
    ++count;
    queue.push_back(std::move(job));
}

// The lane must not be empty; work() checks the count first. Every waiting address has an entry in
// `activity`, made by submit(), so at() finds it.
PasswordVerifier::Job PasswordVerifier::Lane::pop(const ActivityMap& activity)
{
    auto next = turns.begin();
    int least = activity.at(*next).served;
    // The strict comparison keeps the earliest turn among equals: with A, B and C served 3, 1 and
    // 1 times, B goes next. At 0 the search stops, since nothing can be lower.
    for (auto turn = std::next(next); turn != turns.end() && least > 0; ++turn) {
        if (const int served = activity.at(*turn).served; served < least) {
            least = served;
            next = turn;
        }
    }
    // Copied, because erasing the turn invalidates the iterator.
    const ClientAddress address = *next;
    turns.erase(next);
    const auto queue = waiting.find(address);
    Job job = std::move(queue->second.front());
    queue->second.pop_front();
    // An address with more jobs goes to the back of the turns; one without leaves both containers.
    if (queue->second.empty())
        waiting.erase(queue);
    else
        turns.push_back(address);
    if (const auto named = by_username.find(job.username); --*named == 0)
        by_username.erase(named);
    --count;
    return job;
}

std::optional<PasswordVerifier::Job> PasswordVerifier::Lane::take(quint64 ticket,
                                                                  const ClientAddress& client)
{
    const auto queue = waiting.find(client);
    if (queue == waiting.end())
        return std::nullopt;
    std::deque<Job>& jobs = queue->second;
    const auto job = std::find_if(jobs.begin(), jobs.end(),
                                  [ticket](const Job& job) { return job.ticket == ticket; });
    if (job == jobs.end())
        return std::nullopt;
    Job taken = std::move(*job);
    jobs.erase(job);
    // Removing the last job must also remove the turn, or pop() would look up an address with no
    // queue.
    if (jobs.empty()) {
        waiting.erase(queue);
        turns.erase(std::find(turns.begin(), turns.end(), client));
    }
    if (const auto named = by_username.find(taken.username); --*named == 0)
        by_username.erase(named);
    --count;
    return taken;
}

std::optional<quint64> PasswordVerifier::Lane::make_room(const ClientAddress& client,
                                                         const QString& username)
{
    // How crowded a check's address and username are; the newcomer counts as waiting.
    using Crowd = std::pair<qsizetype, int>;
    const auto own = waiting.find(client);
    // Pairs compare by address count first, then by username count. A newcomer whose address has 2
    // jobs waiting and whose username has none is {3, 1}: it can displace a job at {4, 1} or {3,
    // 2}, but not one at {3, 1}.
    const Crowd newcomer{own == waiting.end() ? 1 : qsizetype(own->second.size()) + 1,
                         by_username.value(username) + 1};
    const Job* victim = nullptr;
    Crowd most{0, 0};
    for (const auto& [address, jobs] : waiting) {
        for (const Job& job : jobs) {
            // Tie-breaking takes a higher ticket as newer, so tickets must grow in the order of
            // submission.
            const Crowd crowd{qsizetype(jobs.size()), by_username.value(job.username)};
            // The newest of the most crowded goes: it has waited least.
            if (crowd > most || (crowd == most && victim && job.ticket > victim->ticket)) {
                most = crowd;
                victim = &job;
            }
        }
    }
    // There is no victim in an empty lane, so a capacity of 0 refuses every check.
    if (!victim || most <= newcomer)
        return std::nullopt;
    // Both are copied first, because take() removes the job that `victim` points to.
    const quint64 ticket = victim->ticket;
    const ClientAddress address = victim->client;
    std::optional<Job> taken = take(ticket, address);
    wipe(taken->password);
    return ticket;
}

QByteArray PasswordVerifier::decoy() const
{
    const std::lock_guard lock(mutex);
    return decoy_hash;
}

void PasswordVerifier::match_decoy_to(const QByteArray& hash)
{
    const std::optional<qint64> work = argon2id_work(hash);
    const std::lock_guard lock(mutex);
    // A hash whose cost cannot be determined leaves the decoy alone.
    if (!work || *work <= decoy_work)
        return;
    // Hash and work change together or not at all, as work() compares against one and checks
    // against the other.
    if (const std::optional<QByteArray> decoy = make_decoy_like(hash)) {
        decoy_hash = *decoy;
        decoy_work = *work;
    }
}

void PasswordVerifier::work()
{
    for (;;) {
        Job job;
        QByteArray decoy;
        qint64 dearest = 0;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || known.count + others.count > 0; });
            if (stopping)
                return;
            // The other lane is served only while no known check waits.
            job = known.count > 0 ? known.pop(activity) : others.pop(activity);
            ++activity[job.client].served;
            // Copied under the lock, so that the slow checks below run without the mutex and do
            // not hold up submit() or other workers.
            decoy = decoy_hash;
            dearest = decoy_work;
        }
        Result result{
            job.ticket, verify_password(job.hash, job.password), {}, job.client, job.username};
        // A hash of unknown cost counts as 0, so its failure gets the decoy check as well.
        if (!result.valid && argon2id_work(job.hash).value_or(0) < dearest) {
            // The check of a cheaper hash ended early; the refusal waits as long as one
            // against the dearest.
            verify_password(decoy, job.password);
        }
        // Rehashing needs the plain password, so it must come before the wipe.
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
            // Released before the result is published, so that a client that sends its next check
            // on getting the answer does not find this one still counted.
            release(job.client);
        }
        results.put(std::move(result));
    }
}
