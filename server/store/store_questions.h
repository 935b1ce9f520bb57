// SPDX-License-Identifier: MIT

#pragma once

#include <QList>

#include <exception>
#include <functional>

class Store;

// Where the service puts its questions to the store, so that the event loop never waits for
// the database. A question runs elsewhere against a store of its own and may throw
// DatabaseError; its `done` runs on the loop once the answer has come, as a work item carries
// its completion. StoreThreads runs them on threads; a test may answer them by hand.
class StoreQuestions
{
public:
    // Runs against a store off the loop; puts what it learns where `done` will find it.
    using Question = std::function<void(Store&)>;
    // Runs on the loop; `failure` is the DatabaseError that the question threw, or none.
    using Done = std::function<void(const std::exception_ptr& failure)>;

    struct Answer
    {
        Done done;
        std::exception_ptr failure;
    };

    enum class Lane
    {
        // Reads and writes of requests, as many at once as there are threads().
        Reading,
        // The short question that tells whether the database answers at all, which never
        // waits behind a long read.
        Lookout
    };

    virtual ~StoreQuestions() = default;

    // How many questions of the reading lane run at once.
    virtual int threads() const = 0;
    // Questions of a lane are taken in the order given.
    virtual void submit(Question question, Done done, Lane lane = Lane::Reading) = 0;
    // Readable while answers wait to be taken.
    virtual int notify_fd() const = 0;
    // The answers that are ready, oldest first; also clears notify_fd().
    virtual QList<Answer> take_answers() = 0;
};
