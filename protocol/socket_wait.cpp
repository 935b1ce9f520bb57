// SPDX-License-Identifier: MIT

#include "protocol/socket_wait.h"

#include "common/system_error.h"
#include "protocol/chat_client_error.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

// Bounds waits on a socket by an absolute deadline and turns their outcomes into errors.
// wait_for_server() builds on wait_until(), throwing for its 0 and -1 results, while
// connection_error() fetches the cause of a failed connect from the socket itself.
short wait_until(int fd, short events, Clock::time_point deadline)
{
    pollfd poll_fd{fd, events, 0};
    for (;;) {
        // Rounded up, so that 0.4 ms left waits 1 ms and does not time out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready =
            ::poll(&poll_fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0)
            return poll_fd.revents;
        if (ready == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

short wait_for_server(const ServerEndpoint& server, int fd, short events,
                      Clock::time_point deadline)
{
    const short ready = wait_until(fd, events, deadline);
    if (ready == 0)
        throw transport_error(server, timed_out());
    if (ready < 0)
        throw transport_error(server, system_error_text(errno));
    return ready;
}

int connection_error(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return errno;
    // Without a pending error the failure still needs a nonzero code.
    return error != 0 ? error : ECONNREFUSED;
}
