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
#include "protocol/plain_channel.h"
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

// A TCP connection that has carried the request line, closed when it goes out of scope,
// whatever the path out.
class Connection
{
public:
    // Connects to each address of the server's host in turn until one takes the request.
    Connection(const ServerEndpoint& server, QByteArrayView request,
               std::chrono::milliseconds timeout);

    Channel& channel() { return *bytes; }

private:
    // Connects to `address` and sends the request; false, with `failure` set, when the
    // connection failed before the server took any of it, so that the next address may be tried.
    bool try_address(const addrinfo& address, QByteArrayView request,
                     std::optional<ChatClientError>& failure);
    // Over TLS the connection must be made before the handshake can start.
    void wait_connected();

    // Closes the socket also when the constructor throws after making it.
    struct Socket
    {
        Socket() = default;
        ~Socket() { reset(); }
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        operator int() const { return fd; }
        void reset(int replacement = -1)
        {
            if (fd >= 0)
                ::close(fd);
            fd = replacement;
        }

        int fd = -1;
    };

    const ServerEndpoint& server;
    std::chrono::milliseconds timeout;
    Socket fd;
    // Over the socket, and ended before it.
    std::unique_ptr<Channel> bytes;
};

Connection::Connection(const ServerEndpoint& server, QByteArrayView request,
                       std::chrono::milliseconds timeout)
    : server(server)
    , timeout(timeout)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const QByteArray host = server.host.toUtf8();
    const QByteArray port = QByteArray::number(server.port);
    // An address given as such needs no name service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    int status = ::getaddrinfo(host.constData(), port.constData(), &hints, &addresses);
    if (status == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV;
        status = ::getaddrinfo(host.constData(), port.constData(), &hints, &addresses);
    }
    if (status != 0) {
        throw transport_error(server, status == EAI_SYSTEM
                                          ? system_error_text(errno)
                                          : QString::fromLocal8Bit(gai_strerror(status)));
    }

    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(addresses, &::freeaddrinfo);

    // Each address gets a bound of its own; the failure of the last one is reported.
    std::optional<ChatClientError> failure;
    for (const addrinfo* address = addresses; address; address = address->ai_next) {
        if (try_address(*address, request, failure))
            return;
    }
    throw failure.value_or(transport_error(server, system_error_text(EADDRNOTAVAIL)));
}

// The request goes out as soon as the connection is under way: on loopback it is usually made by
// then, and the first send tells whether it was, sparing a wait.
bool Connection::try_address(const addrinfo& address, QByteArrayView request,
                             std::optional<ChatClientError>& failure)
{
    fd.reset(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address.ai_protocol));
    if (fd < 0) {
        failure = transport_error(server, system_error_text(errno));
        return false;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        failure = transport_error(server, system_error_text(errno));
        fd.reset();
        return false;
    }
    if (!server.tls) {
        auto plain = std::make_unique<PlainChannel>(fd, server, timeout);
        try {
            plain->send(request);
        } catch (const ChatClientError& error) {
            if (plain->connected())
                throw;
            failure = error;
            fd.reset();
            return false;
        }
        bytes = std::move(plain);
        return true;
    }
    try {
        wait_connected();
    } catch (const ChatClientError& error) {
        failure = error;
        fd.reset();
        return false;
    }
    // Once connected, the handshake's failure is the exchange's: another address of the same
    // name would present the same certificate.
    bytes = std::make_unique<TlsChannel>(fd, server, timeout);
    bytes->send(request);
    return true;
}

void Connection::wait_connected()
{
    const short ready = wait_for_server(server, fd, POLLOUT, Clock::now() + timeout);
    if (ready & (POLLERR | POLLHUP))
        throw transport_error(server, system_error_text(connection_error(fd)));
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

QByteArray exchange(const ServerEndpoint& server, const QByteArray& request,
                    std::chrono::milliseconds timeout, const QByteArray& known = {})
{
    Connection connection(server, request, timeout);
    Channel& channel = connection.channel();

    Reply reply(known);
    char piece[RECEIVE_PIECE];
    for (;;) {
        const qsizetype received = channel.receive(piece, RECEIVE_PIECE, reply.size() == 0);
        if (received == 0)
            break;
        reply.append(piece, received);
        if (std::memchr(piece, '\n', received))
            break;
        if (reply.size() > MAX_RESPONSE_BYTES)
            throw ChatClientError(ReplyFault::TooLong);
    }
    channel.finish();
    return reply.bytes();
}

} // namespace

QJsonObject send_request(const ServerEndpoint& server, const Payload& payload,
                         std::chrono::milliseconds timeout)
{
    return parse_response(exchange(server, request_line(payload), timeout));
}

void ping_server(const ServerEndpoint& server, const QString& username, const QString& password)
{
    send_request(server, {{QStringLiteral("action"), QStringLiteral("ping")},
                          {QStringLiteral("username"), username},
                          {QStringLiteral("password"), password}});
}

MessageRecords fetch_messages(const ServerEndpoint& server, const QString& username,
                              const QString& password, const QString& peer)
{
    MessageRecords messages;
    fetch_conversation(server, username, password, peer, {},
                       [&](const MessageRecord& record) { messages.append(record); });
    return messages;
}

Conversation fetch_conversation(const ServerEndpoint& server, const QString& username,
                                const QString& password, const QString& peer,
                                const Conversation& previous, const MessageSink& take,
                                const QString& after)
{
    // The exchange of send_request(), with a faster reader for long conversations.
    Payload payload = {{QStringLiteral("action"), QStringLiteral("fetch")},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("password"), password},
                       {QStringLiteral("peer"), peer}};
    if (!after.isEmpty())
        payload.append({QStringLiteral("after"), after});
    return read_fetch_response(
        exchange(server, request_line(payload), SOCKET_TIMEOUT, previous.response), previous, take);
}

void post_message(const ServerEndpoint& server, const QString& username, const QString& password,
                  const QString& recipient, const QString& text, const QString& key)
{
    Payload payload = {{QStringLiteral("action"), QStringLiteral("send")},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("password"), password},
                       {QStringLiteral("recipient"), recipient},
                       {QStringLiteral("text"), text}};
    if (!key.isEmpty())
        payload.append({QStringLiteral("key"), key});
    send_request(server, payload);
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
