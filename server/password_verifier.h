// SPDX-License-Identifier: MIT

#pragma once

#include "server/file_descriptor.h"

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Runs the slow argon2id checks on worker threads, so that the event loop never waits for
// one. Results are collected on the loop's thread; notify_fd() becomes readable when some
// are waiting.
class PasswordVerifier
{
public:
    struct Job
    {
        quint64 ticket = 0;
        QByteArray hash;
        QByteArray password;
    };
    struct Result
    {
        quint64 ticket = 0;
        bool valid = false;
    };

    // `queue_limit` bounds the checks that wait for a worker; submit() refuses beyond it.
    PasswordVerifier(int threads, int queue_limit);
    ~PasswordVerifier();
    PasswordVerifier(const PasswordVerifier&) = delete;
    PasswordVerifier& operator=(const PasswordVerifier&) = delete;

    // False when the queue is full.
    bool submit(Job job);
    int notify_fd() const { return event_fd.get(); }
    // The results that are ready, oldest first; also clears notify_fd().
    QList<Result> take_results();

private:
    void work();

    const qsizetype queue_limit;
    FileDescriptor event_fd;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    QList<Result> results;
    bool stopping = false;
    std::vector<std::thread> workers;
};
