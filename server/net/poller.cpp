// SPDX-License-Identifier: MIT

#include "server/net/poller.h"

#include "common/startup_error.h"
#include "common/system_error.h"

#include <cerrno>
#include <stdexcept>

// Wraps an epoll set that hands back the tag pointer registered with a descriptor. A descriptor
// that cannot be added throws in watch() but only returns false in watch_connection().
Poller::Poller()
    : epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!epoll.is_open())
        throw StartupError("Cannot start the event loop: " +
                           system_error_text(errno).toStdString());
}

void Poller::watch(int fd, void* tag, unsigned events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) < 0)
        throw StartupError("epoll_ctl: " + system_error_text(errno).toStdString());
}

bool Poller::watch_connection(int fd, void* tag)
{
    epoll_event event{};
    // An edge-triggered event reports a change once, so reads and writes must go on until the
    // socket would block, or the next event may never come.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = tag;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

int Poller::wait(epoll_event* events, int most, int timeout_ms)
{
    const int ready = ::epoll_wait(epoll.get(), events, most, timeout_ms);
    // A signal that interrupts the wait counts as no events, not as a failure.
    if (ready < 0 && errno != EINTR)
        throw std::runtime_error("epoll_wait: " + system_error_text(errno).toStdString());
    return ready < 0 ? 0 : ready;
}
