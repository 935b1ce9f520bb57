// SPDX-License-Identifier: MIT

#pragma once

#include "server/file_descriptor.h"

#include <sys/epoll.h>

// The event loop's epoll set: each descriptor is watched under a tag, which comes back with its
// events.
class Poller
{
public:
    // Throws StartupError when the set cannot be made.
    Poller();

    // Watches one of the server's own descriptors for `events`; throws StartupError when it
    // cannot.
    void watch(int fd, void* tag, unsigned events);
    // Watches a connection's socket for both directions at once, edge-triggered; false, with
    // errno set, when it cannot.
    bool watch_connection(int fd, void* tag);
    // Waits up to `timeout_ms` (-1: for ever) for events, and gives how many came; throws
    // std::runtime_error when the wait fails.
    int wait(epoll_event* events, int most, int timeout_ms);

private:
    FileDescriptor epoll;
};
