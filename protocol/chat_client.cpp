// SPDX-License-Identifier: MIT

// The exchange runs on POSIX sockets rather than QTcpSocket. It blocks the calling thread by
// design, with a bound of its own on each step (each address the host resolves to, the sending
// of the request, each receive) that poll() gives directly; it reports a failure in the
// system's own words; and it needs neither an event loop nor the Qt Network module, which the
// client would load for nothing else. docs/performance.md measures it against a bare POSIX
// client.

#include "protocol/chat_client.h"

#include "common/system_error.h"
#include "protocol/chat_client_error.h"
#include "protocol/response.h"
#include "protocol/socket_wait.h"
#include "protocol/tls_channel.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qsizetype RECEIVE_PIECE = 4096;
// What a vectorised JSON reader may read beyond the end of the bytes it is given.
constexpr qsizetype READER_ROOM = 64;

// Why a connection attempt failed, once poll() has said that it did.
int pending_error(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return errno;
    return error != 0 ? error : ECONNREFUSED;
}

// A TCP connection that has carried the request line, closed when it goes out of scope,
// whatever the path out.
class Connection
{
public:
    // Connects to each address of SERVER_HOST in turn until one takes the request.
    Connection(QByteArrayView request, std::chrono::milliseconds timeout);

    // One receive of at most `size` bytes; 0 means the server closed. With `wait_first` it
    // waits before trying, which saves a futile call when no answer can have come yet.
    qsizetype receive(char* buffer, qsizetype size, bool wait_first);
    // Ends a whole exchange; over TLS this keeps the session for the next one.
    void finish();

private:
    // Waits for `events` until `deadline`; throws the transport error when it passes.
    void wait_for(short events, Clock::time_point deadline);
    bool try_address(const addrinfo& address, QByteArrayView request, QString& failure);
    bool try_tls_address(int candidate, QByteArrayView request, QString& failure);
    void send_rest(QByteArrayView data);

    // Closes the socket also when the constructor throws after making it.
    struct Socket
    {
        Socket() = default;
        ~Socket()
        {
            if (fd >= 0)
                ::close(fd);
        }
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        operator int() const { return fd; }

        int fd = -1;
    };

    Socket fd;
    // Over the socket, and ended before it.
    std::optional<TlsChannel> tls;
    std::chrono::milliseconds timeout;
};

Connection::Connection(QByteArrayView request, std::chrono::milliseconds timeout)
    : timeout(timeout)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const QByteArray host = SERVER_HOST.toUtf8();
    const QByteArray port = QByteArray::number(SERVER_PORT);
    // An address given as such needs no name service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    int status = ::getaddrinfo(host.constData(), port.constData(), &hints, &addresses);
    if (status == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV;
        status = ::getaddrinfo(host.constData(), port.constData(), &hints, &addresses);
    }
    if (status != 0) {
        throw transport_error(status == EAI_SYSTEM ? system_error_text(errno)
                                                   : QString::fromLocal8Bit(gai_strerror(status)));
    }

    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(addresses, &::freeaddrinfo);

    // Each address gets a bound of its own; the failure of the last one is reported.
    QString failure;
    for (const addrinfo* address = addresses; address; address = address->ai_next) {
        if (try_address(*address, request, failure))
            return;
    }
    throw transport_error(failure);
}

// Connects and sends. The request goes out as soon as the connection is under way: on loopback
// it is usually made by then, and the first send tells whether it was, sparing a wait. Until
// the first bytes are taken, any failure is the connection's, and the next address is tried.
bool Connection::try_address(const addrinfo& address, QByteArrayView request, QString& failure)
{
    const int candidate = ::socket(
        address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (candidate < 0) {
        failure = system_error_text(errno);
        return false;
    }
    if (::connect(candidate, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        failure = system_error_text(errno);
        ::close(candidate);
        return false;
    }
    if (SERVER_TLS)
        return try_tls_address(candidate, request, failure);

    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const ssize_t sent = ::send(candidate, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            fd.fd = candidate;
            send_rest(request.sliced(sent));
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failure = system_error_text(errno);
            break;
        }
        // Still connecting, or connected with a full send buffer.
        const short ready = wait_until(candidate, POLLOUT, deadline);
        if (ready == 0) {
            failure = timed_out();
            break;
        }
        if (ready < 0) {
            failure = system_error_text(errno);
            break;
        }
        if (ready & (POLLERR | POLLHUP)) {
            failure = system_error_text(pending_error(candidate));
            break;
        }
    }
    ::close(candidate);
    return false;
}

// Over TLS the connection must be made before the handshake can start. Once it is, the
// handshake's failure is the exchange's: another address of the same name would present the
// same certificate.
bool Connection::try_tls_address(int candidate, QByteArrayView request, QString& failure)
{
    const short ready = wait_until(candidate, POLLOUT, Clock::now() + timeout);
    if (ready == 0)
        failure = timed_out();
    else if (ready < 0)
        failure = system_error_text(errno);
    else if (ready & (POLLERR | POLLHUP))
        failure = system_error_text(pending_error(candidate));
    else {
        fd.fd = candidate;
        tls.emplace(fd, timeout);
        tls->send(request);
        return true;
    }
    ::close(candidate);
    return false;
}

void Connection::finish()
{
    if (tls)
        tls->close();
}

void Connection::wait_for(short events, Clock::time_point deadline)
{
    const short ready = wait_until(fd, events, deadline);
    if (ready == 0)
        throw transport_error(timed_out());
    if (ready < 0)
        throw transport_error(system_error_text(errno));
}

// The rest of a request line that did not go out at once.
void Connection::send_rest(QByteArrayView data)
{
    // The whole rest is one operation under one bound.
    const auto deadline = Clock::now() + timeout;
    while (!data.isEmpty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            data = data.sliced(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(POLLOUT, deadline);
        } else if (errno != EINTR) {
            throw transport_error(system_error_text(errno));
        }
    }
}

qsizetype Connection::receive(char* buffer, qsizetype size, bool wait_first)
{
    if (tls)
        return tls->receive(buffer, size);
    const auto deadline = Clock::now() + timeout;
    if (wait_first)
        wait_for(POLLIN, deadline);
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, size, 0);
        if (received >= 0)
            return received;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for(POLLIN, deadline);
        else if (errno != EINTR)
            throw transport_error(system_error_text(errno));
    }
}

// What has been received so far. While it matches `known` from the start, nothing is stored:
// a reply equal to the last one, the usual case for a poll, costs neither memory nor copying.
class Reply
{
public:
    explicit Reply(const QByteArray& known)
        : known(known)
    {}

    qsizetype size() const { return diverged ? buffer.size() : matched; }

    void append(const char* piece, qsizetype length)
    {
        if (!diverged) {
            if (matched + length <= known.size() &&
                std::memcmp(known.constData() + matched, piece, length) == 0) {
                matched += length;
                return;
            }
            diverged = true;
            buffer = known.left(matched);
        }
        // Qt grows a byte array only by what is appended; doubling keeps long replies linear.
        // The room left after the bytes spares the fast reader a copy of a long reply.
        if (buffer.capacity() < buffer.size() + length + READER_ROOM)
            buffer.reserve(std::max(2 * buffer.capacity(), buffer.size() + length + READER_ROOM));
        buffer.append(piece, length);
    }

    QByteArray bytes() const { return diverged ? buffer : known.left(matched); }

private:
    const QByteArray& known;
    qsizetype matched = 0;
    bool diverged = false;
    QByteArray buffer;
};

QByteArray exchange(const QByteArray& request, std::chrono::milliseconds timeout,
                    const QByteArray& known = {})
{
    Connection connection(request, timeout);

    Reply reply(known);
    char piece[RECEIVE_PIECE];
    for (;;) {
        const qsizetype received = connection.receive(piece, RECEIVE_PIECE, reply.size() == 0);
        if (received == 0)
            break;
        reply.append(piece, received);
        if (std::memchr(piece, '\n', received))
            break;
        if (reply.size() > MAX_RESPONSE_BYTES)
            throw ChatClientError(ReplyFault::TooLong);
    }
    connection.finish();
    return reply.bytes();
}

} // namespace

QJsonObject send_request(const Payload& payload, std::chrono::milliseconds timeout)
{
    return parse_response(exchange(request_line(payload), timeout));
}

void ping_server(const QString& username, const QString& password)
{
    send_request({{QStringLiteral("action"), QStringLiteral("ping")},
                  {QStringLiteral("username"), username},
                  {QStringLiteral("password"), password}});
}

MessageRecords fetch_messages(const QString& username, const QString& password, const QString& peer)
{
    MessageRecords messages;
    fetch_conversation(username, password, peer, {},
                       [&](const MessageRecord& record) { messages.append(record); });
    return messages;
}

Conversation fetch_conversation(const QString& username, const QString& password,
                                const QString& peer, const Conversation& previous,
                                const MessageSink& take, const QString& after)
{
    // The exchange of send_request(), with a faster reader for long conversations.
    Payload payload = {{QStringLiteral("action"), QStringLiteral("fetch")},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("password"), password},
                       {QStringLiteral("peer"), peer}};
    if (!after.isEmpty())
        payload.append({QStringLiteral("after"), after});
    return read_fetch_response(exchange(request_line(payload), SOCKET_TIMEOUT, previous.response),
                               previous, take);
}

void post_message(const QString& username, const QString& password, const QString& recipient,
                  const QString& text, const QString& key)
{
    Payload payload = {{QStringLiteral("action"), QStringLiteral("send")},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("password"), password},
                       {QStringLiteral("recipient"), recipient},
                       {QStringLiteral("text"), text}};
    if (!key.isEmpty())
        payload.append({QStringLiteral("key"), key});
    send_request(payload);
}

QString new_send_key()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString key;
    for (const quint32 word : words)
        key += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    return key;
}
