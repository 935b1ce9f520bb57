// SPDX-License-Identifier: MIT

#include "bench/load_generator.h"

#include "bench/tls_clients.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The same bound the client puts on each step of an exchange.
constexpr std::chrono::seconds REQUEST_LIMIT{5};
constexpr std::chrono::milliseconds EXPIRY_CHECK_EVERY{100};
constexpr size_t RECEIVE_PIECE = 256 * 1024;

struct FreeSsl
{
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
};

struct Client
{
    int fd = -1;
    // With TLS: the connection's TLS state, made once the TCP connection is up, and whether its
    // handshake is done.
    std::unique_ptr<SSL, FreeSsl> ssl;
    bool handshaken = false;
    // The events the connection waits for.
    uint32_t waiting_for = 0;
    Clock::time_point started;
    const QByteArray* request = nullptr;
    qsizetype sent = 0;
    // The first bytes of the response, as many as are checked.
    QByteArray start;
    // With HTTP framing: how much of the blank line that ends the header has been seen, and
    // whether all of it has.
    int header_end_seen = 0;
    bool in_body = false;
};

// One run: the epoll loop and the clients' connections, all closed when it ends.
class Run
{
public:
    Run(quint16 port, const std::vector<QByteArray>& requests, const QByteArray& expected_start,
        LoadGenerator::Framing framing, TlsClients* tls, int clients, int count,
        const std::atomic<bool>* stop);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    LoadResult go(std::chrono::milliseconds limit);

private:
    void begin(Client& client);
    bool try_begin(Client& client);
    void on_event(Client& client);
    void send_request(Client& client);
    void receive(Client& client);
    void drive_tls(Client& client);
    void wait_for(Client& client, uint32_t events);
    // Takes the next `size` bytes of the response; true when they end it, which ends the
    // exchange.
    bool take(Client& client, const char* bytes, size_t size);
    void succeed(Client& client);
    void fail(Client& client, const std::string& why);
    void close_connection(Client& client);
    void expire(Clock::time_point now);
    bool ends_response(Client& client, const char* bytes, size_t size) const;
    int in_flight() const { return started - finished; }
    bool more_to_begin() const { return started < count && !(stop && *stop); }

    sockaddr_in address{};
    const std::vector<QByteArray>& requests;
    const QByteArray& expected_start;
    LoadGenerator::Framing framing;
    TlsClients* tls;
    int count;
    const std::atomic<bool>* stop;
    int epoll = -1;
    std::vector<Client> clients;
    std::vector<char> piece;
    int started = 0;
    int finished = 0;
    LoadResult result;
};

std::string system_failure(const char* step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

Run::Run(quint16 port, const std::vector<QByteArray>& requests, const QByteArray& expected_start,
         LoadGenerator::Framing framing, TlsClients* tls, int clients, int count,
         const std::atomic<bool>* stop)
    : requests(requests)
    , expected_start(expected_start)
    , framing(framing)
    , tls(tls)
    , count(count)
    , stop(stop)
    , clients(static_cast<size_t>(clients))
    , piece(RECEIVE_PIECE)
{
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        throw std::runtime_error(system_failure("epoll_create1"));
    result.latencies_ms.reserve(static_cast<size_t>(count));
    if (tls && tls->sessions.size() < this->clients.size())
        tls->sessions.resize(this->clients.size());
}

Run::~Run()
{
    for (Client& client : clients)
        close_connection(client);
    ::close(epoll);
}

LoadResult Run::go(std::chrono::milliseconds limit)
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + limit;
    Clock::time_point next_expiry_check = start + EXPIRY_CHECK_EVERY;
    for (Client& client : clients)
        begin(client);

    std::vector<epoll_event> events(clients.size());
    while (in_flight() > 0) {
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(EXPIRY_CHECK_EVERY.count()));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(system_failure("epoll_wait"));
        for (int i = 0; i < ready; ++i)
            on_event(*static_cast<Client*>(events[i].data.ptr));

        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            count = started;
            for (Client& client : clients) {
                if (client.fd >= 0)
                    fail(client, "still under way when the time ran out");
            }
        } else if (now >= next_expiry_check) {
            expire(now);
            next_expiry_check = now + EXPIRY_CHECK_EVERY;
        }
    }
    result.elapsed = Clock::now() - start;
    std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
    return std::move(result);
}

void Run::begin(Client& client)
{
    // A connection that fails at once is counted and replaced at once.
    while (more_to_begin() && !try_begin(client)) {
    }
}

bool Run::try_begin(Client& client)
{
    client.request = &requests[static_cast<size_t>(started) % requests.size()];
    ++started;
    client.started = Clock::now();
    client.sent = 0;
    client.start.clear();
    client.header_end_seen = 0;
    client.in_body = framing == LoadGenerator::Framing::Line;
    client.handshaken = false;
    client.waiting_for = EPOLLOUT;
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
        fail(client, system_failure("socket"));
        return false;
    }
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        fail(client, system_failure("connect"));
        return false;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = &client;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event) != 0) {
        fail(client, system_failure("epoll_ctl"));
        return false;
    }
    return true;
}

void Run::on_event(Client& client)
{
    if (client.fd < 0)
        return;
    if (tls)
        drive_tls(client);
    else if (client.sent < client.request->size())
        send_request(client);
    else
        receive(client);
    if (client.fd < 0)
        begin(client);
}

void Run::send_request(Client& client)
{
    // A failed connection attempt shows here too: send reports its error.
    const QByteArray& request = *client.request;
    const ssize_t n = ::send(client.fd, request.constData() + client.sent,
                             static_cast<size_t>(request.size() - client.sent), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail(client, system_failure("send"));
        return;
    }
    client.sent += n;
    if (client.sent < request.size())
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &client;
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, client.fd, &event) != 0)
        fail(client, system_failure("epoll_ctl"));
}

void Run::receive(Client& client)
{
    for (;;) {
        const ssize_t n = ::recv(client.fd, piece.data(), piece.size(), 0);
        if (n == 0) {
            fail(client, "closed before the line feed");
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(client, system_failure("receive"));
            return;
        }
        if (take(client, piece.data(), static_cast<size_t>(n)))
            return;
    }
}

// Connection, handshake, request and response, each step as far as the socket lets it go.
void Run::drive_tls(Client& client)
{
    const size_t index = static_cast<size_t>(&client - clients.data());
    if (!client.ssl) {
        // The TCP connection is up, or has failed: the handshake tells which.
        client.ssl.reset(::SSL_new(tls->context.get()));
        SSL* ssl = client.ssl.get();
        if (!ssl || ::SSL_set_fd(ssl, client.fd) != 1 ||
            ::SSL_set1_host(ssl, tls->host.c_str()) != 1 ||
            ::SSL_set_tlsext_host_name(ssl, tls->host.c_str()) != 1 ||
            (tls->sessions[index] && ::SSL_set_session(ssl, tls->sessions[index].get()) != 1)) {
            fail(client, tls_failure("SSL_new"));
            return;
        }
        ::SSL_set_connect_state(ssl);
    }
    SSL* ssl = client.ssl.get();
    for (;;) {
        errno = 0;
        int done = 0;
        size_t moved = 0;
        const char* step = nullptr;
        if (!client.handshaken) {
            step = "handshake";
            done = ::SSL_do_handshake(ssl);
            if (done == 1) {
                client.handshaken = true;
                ++(::SSL_session_reused(ssl) ? result.resumed_handshakes : result.full_handshakes);
                continue;
            }
        } else if (client.sent < client.request->size()) {
            step = "send";
            const QByteArray& request = *client.request;
            done = ::SSL_write_ex(ssl, request.constData() + client.sent,
                                  static_cast<size_t>(request.size() - client.sent), &moved);
            if (done == 1) {
                client.sent += static_cast<qsizetype>(moved);
                continue;
            }
        } else {
            step = "receive";
            done = ::SSL_read_ex(ssl, piece.data(), piece.size(), &moved);
            if (done == 1) {
                if (take(client, piece.data(), moved))
                    return;
                continue;
            }
        }
        switch (::SSL_get_error(ssl, done)) {
        case SSL_ERROR_WANT_READ:
            wait_for(client, EPOLLIN);
            return;
        case SSL_ERROR_WANT_WRITE:
            wait_for(client, EPOLLOUT);
            return;
        case SSL_ERROR_ZERO_RETURN:
            fail(client, "closed before the line feed");
            return;
        default:
            fail(client, tls_failure(step));
            return;
        }
    }
}

void Run::wait_for(Client& client, uint32_t events)
{
    if (client.waiting_for == events)
        return;
    client.waiting_for = events;
    epoll_event event{};
    event.events = events;
    event.data.ptr = &client;
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, client.fd, &event) != 0)
        fail(client, system_failure("epoll_ctl"));
}

bool Run::take(Client& client, const char* bytes, size_t size)
{
    result.bytes_received += static_cast<qint64>(size);
    const qsizetype missing = expected_start.size() - client.start.size();
    if (missing > 0)
        client.start.append(bytes, std::min<qsizetype>(missing, static_cast<qsizetype>(size)));
    if (!ends_response(client, bytes, size))
        return false;
    if (client.start == expected_start)
        succeed(client);
    else
        fail(client, "a response line that does not begin with " + expected_start.toStdString() +
                         " but " + client.start.toStdString());
    return true;
}

// Whether `bytes`, the next of the response, hold the line feed that ends it.
bool Run::ends_response(Client& client, const char* bytes, size_t size) const
{
    static constexpr std::string_view HEADER_END = "\r\n\r\n";
    size_t i = 0;
    // The header is short: byte by byte is fast enough, and finds a blank line split between
    // two pieces.
    while (!client.in_body && i < size) {
        const char byte = bytes[i++];
        if (byte == HEADER_END[size_t(client.header_end_seen)])
            ++client.header_end_seen;
        else
            client.header_end_seen = byte == HEADER_END[0] ? 1 : 0;
        client.in_body = client.header_end_seen == int(HEADER_END.size());
    }
    return client.in_body && i < size && std::memchr(bytes + i, '\n', size - i) != nullptr;
}

void Run::succeed(Client& client)
{
    const std::chrono::duration<double, std::milli> latency = Clock::now() - client.started;
    result.latencies_ms.push_back(latency.count());
    ++result.answered;
    if (client.ssl) {
        // Kept for the client's next connection; the close_notify keeps it fit for resumption.
        tls->sessions[static_cast<size_t>(&client - clients.data())].reset(
            ::SSL_get1_session(client.ssl.get()));
        ::SSL_shutdown(client.ssl.get());
    }
    close_connection(client);
    ++finished;
}

void Run::fail(Client& client, const std::string& why)
{
    ++result.failed;
    ++result.failures[why];
    close_connection(client);
    ++finished;
}

void Run::close_connection(Client& client)
{
    if (client.fd < 0)
        return;
    client.ssl.reset();
    ::ERR_clear_error();
    ::close(client.fd);
    client.fd = -1;
}

void Run::expire(Clock::time_point now)
{
    for (Client& client : clients) {
        if (client.fd >= 0 && now - client.started > REQUEST_LIMIT) {
            fail(client, "no response line within 5 seconds");
            begin(client);
        }
    }
}

} // namespace

double LoadResult::requests_per_second() const
{
    const std::chrono::duration<double> seconds = elapsed;
    return seconds.count() > 0 ? answered / seconds.count() : 0;
}

double LoadResult::latency_ms(double fraction) const
{
    if (latencies_ms.empty())
        return 0;
    const auto rank = static_cast<size_t>(std::ceil(fraction * double(latencies_ms.size())));
    return latencies_ms[std::clamp<size_t>(rank, 1, latencies_ms.size()) - 1];
}

LoadGenerator::LoadGenerator(quint16 port, QByteArray request, QByteArray expected_start,
                             Framing framing)
    : port(port)
    , requests{std::move(request)}
    , expected_start(std::move(expected_start))
    , framing(framing)
{}

LoadGenerator::LoadGenerator(quint16 port, std::vector<QByteArray> requests,
                             QByteArray expected_start)
    : port(port)
    , requests(std::move(requests))
    , expected_start(std::move(expected_start))
    , framing(Framing::Line)
{}

LoadResult LoadGenerator::run(int clients, int count, std::chrono::milliseconds limit,
                              const std::atomic<bool>* stop) const
{
    Run run(port, requests, expected_start, framing, tls.get(), clients, count, stop);
    return run.go(limit);
}

void LoadGenerator::use_tls(const QString& authority, const QByteArray& host)
{
    tls = std::make_shared<TlsClients>(authority, host);
}
