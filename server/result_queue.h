// SPDX-License-Identifier: MIT

#pragma once

#include "common/startup_error.h"
#include "common/system_error.h"
#include "server/file_descriptor.h"

#include <QList>

#include <cerrno>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

// Carries the results of a pool of worker threads to the event loop's thread: workers put()
// them from any thread, and notify_fd() becomes readable while some wait to be taken, so
// that the loop wakes for them as it does for a socket. One eventfd counts the wake-ups;
// its own mutex guards the list, so a worker never holds its pool's lock while it hands a
// result over.
template <typename Result> class ResultQueue
{
public:
    // Throws StartupError when the eventfd cannot be made.
    ResultQueue()
        : event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (!event_fd.is_open()) {
            throw StartupError("Cannot make a wake-up for the worker threads: " +
                               system_error_text(errno).toStdString());
        }
    }
    ResultQueue(const ResultQueue&) = delete;
    ResultQueue& operator=(const ResultQueue&) = delete;

    int notify_fd() const { return event_fd.get(); }

    void put(Result result)
    {
        {
            const std::lock_guard lock(mutex);
            results.append(std::move(result));
        }
        const quint64 one = 1;
        while (::write(event_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // The results that are ready, oldest first; also clears notify_fd().
    QList<Result> take()
    {
        quint64 count = 0;
        while (::read(event_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        const std::lock_guard lock(mutex);
        return std::exchange(results, {});
    }

private:
    FileDescriptor event_fd;
    std::mutex mutex;
    QList<Result> results;
};
