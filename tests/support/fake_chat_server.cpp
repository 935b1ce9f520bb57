// SPDX-License-Identifier: MIT

#include "tests/support/fake_chat_server.h"

#include "app/settings.h"
#include "tests/support/socket_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers one request line per connection on a thread of its own. serve() accepts a connection,
// and serve_connection() reads the line, records it, asks the handler for a reply and sends it
// before the next connection is taken. The mutex guards the handler and the recorded requests,
// which the test's thread shares with the server's. A byte in the wake pipe ends the waits in
// poll(), which lets the destructor join the thread.
int bind_loopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    return fd;
}

quint16 local_port(int fd)
{
    // After a bind to port 0, this is where the port that the kernel picked becomes known.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Waits until `fd` is readable or `wake` is written to; false when woken.
bool wait_readable(int fd, int wake, int timeout_ms = -1)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    // A timeout (0) and a failed poll (-1) give false too, and waking wins when both descriptors
    // are ready.
    return ready > 0 && !(fds[1].revents & POLLIN);
}

FakeChatServer::Reply default_reply(const QByteArray&)
{
    return {"{\"ok\": true}\n"};
}

} // namespace

FakeChatServer::FakeChatServer(Handler handler)
    : handler(handler ? std::move(handler) : Handler(default_reply))
{
    listener = bind_loopback(0);
    ::listen(listener, 16);
    listening_port = local_port(listener);
    if (::pipe(wake_pipe) != 0)
        throw std::runtime_error("cannot make a pipe");
    // Started last, because serve() uses the listener and the pipe right away.
    thread = std::thread([this] { serve(); });
}

FakeChatServer::~FakeChatServer()
{
    const char stop = 's';
    // The byte is never read, so the pipe stays readable and ends a wait in serve_connection() and
    // then the one in serve().
    [[maybe_unused]] const auto written = ::write(wake_pipe[1], &stop, 1);
    // The thread must be over before the descriptors it polls are closed.
    thread.join();
    ::close(listener);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
}

void FakeChatServer::use()
{
    SERVER_HOST = QStringLiteral("127.0.0.1");
    SERVER_PORT = listening_port;
}

void FakeChatServer::set_handler(Handler new_handler)
{
    std::lock_guard lock(mutex);
    // Counts from the next request on; a call already under way keeps the copy it took.
    handler = std::move(new_handler);
}

QList<QByteArray> FakeChatServer::requests() const
{
    std::lock_guard lock(mutex);
    return received;
}

void FakeChatServer::clear_requests()
{
    std::lock_guard lock(mutex);
    received.clear();
}

quint16 FakeChatServer::unused_port()
{
    // Bound but never listening: a connection to it is refused.
    const int fd = bind_loopback(0);
    const quint16 port = local_port(fd);
    ::close(fd);
    return port;
}

void FakeChatServer::serve()
{
    while (wait_readable(listener, wake_pipe[0])) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        serve_connection(connection);
        ::close(connection);
    }
}

void FakeChatServer::serve_connection(int connection)
{
    QByteArray request;
    char piece[4096];
    while (!request.contains('\n')) {
        if (!wait_readable(connection, wake_pipe[0], 10000))
            return;
        const ssize_t n = ::recv(connection, piece, sizeof piece, 0);
        // A client that hangs up without a line feed still has what it sent recorded and answered.
        if (n <= 0)
            break;
        request.append(piece, n);
    }
    // Drops the first line feed and what follows it: "a\nb" is recorded as "a".
    request.truncate(request.indexOf('\n') < 0 ? request.size() : request.indexOf('\n'));

    Handler current;
    {
        std::lock_guard lock(mutex);
        received.append(request);
        // Copied so that the handler runs without the lock and may itself call requests() or
        // set_handler() without a deadlock.
        current = handler;
    }
    const Reply reply = current(request);
    for (qsizetype sent = 0; sent < reply.bytes.size();) {
        // send() may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(connection, reply.bytes.constData() + sent,
                                 reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
    // Held open until the client hangs up (or the server stops).
    while (reply.keep_open && wait_readable(connection, wake_pipe[0]) &&
           ::recv(connection, piece, sizeof piece, 0) > 0) {
    }
}
