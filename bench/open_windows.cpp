// SPDX-License-Identifier: MIT

#include "bench/open_windows.h"

#include "bench/tls_clients.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct FreeSsl
{
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
};

// The client's bound on each step of an exchange.
constexpr std::chrono::seconds REQUEST_LIMIT{5};
constexpr std::chrono::seconds PERIOD{1};
constexpr QByteArrayView CURSOR_MEMBER = "\"cursor\": \"";
constexpr QByteArrayView OK_START = "{\"ok\": true";
constexpr QByteArrayView NO_MESSAGES = "\"messages\": []}";

struct Window
{
    const OpenWindows::Conversation* conversation = nullptr;
    QByteArray cursor;
    // The exchange under way, if any.
    int fd = -1;
    bool sending = false;
    QByteArray request;
    qsizetype sent = 0;
    QByteArray response;
    Clock::time_point started;
    sockaddr_in source{};
    // Over TLS: the connection's TLS state, whether its handshake is done, and the events it
    // waits for.
    std::unique_ptr<SSL, FreeSsl> ssl;
    bool handshaken = false;
    uint32_t waiting_for = 0;
};

class Run
{
public:
    Run(quint16 port, const std::vector<OpenWindows::Conversation>& conversations, int windows,
        int send_every, TlsClients* tls)
        : send_every(send_every)
        , tls(tls)
        , windows(static_cast<size_t>(windows))
    {
        if (tls && tls->sessions.size() < this->windows.size())
            tls->sessions.resize(this->windows.size());
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0)
            throw std::runtime_error("epoll_create1 failed");
        for (size_t i = 0; i < this->windows.size(); ++i) {
            Window& window = this->windows[i];
            window.conversation = &conversations[i % conversations.size()];
            window.cursor = window.conversation->cursor;
            // 127.1.0.1 onwards: every window is a client address of its own.
            window.source.sin_family = AF_INET;
            window.source.sin_addr.s_addr =
                htonl((127u << 24) | (1u << 16) | static_cast<quint32>(i / 250) << 8 |
                      static_cast<quint32>(i % 250 + 1));
        }
    }
    ~Run()
    {
        for (Window& window : windows)
            close_exchange(window);
        ::close(epoll);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    OpenWindows::Result go(std::chrono::milliseconds duration)
    {
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + duration;
        const auto count = static_cast<qint64>(windows.size());
        // The polls begun so far; poll k is window k modulo count's, due at start + k/count s.
        qint64 begun = 0;
        const auto due = [&](qint64 k) -> Clock::time_point {
            return start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration_cast<Clock::duration>(PERIOD) * k / count);
        };
        std::vector<epoll_event> events(1024);
        for (;;) {
            Clock::time_point now = Clock::now();
            while (due(begun) <= now && due(begun) < end) {
                begin(windows[static_cast<size_t>(begun % count)], now);
                ++begun;
            }
            if (now >= end && in_flight == 0)
                break;
            if (now >= end + REQUEST_LIMIT) {
                for (Window& window : windows) {
                    if (window.fd >= 0)
                        fail(window, "still under way at the end");
                }
                break;
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                (due(begun) < end ? due(begun) : now + std::chrono::milliseconds(10)) - now);
            const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                           static_cast<int>(std::max<qint64>(0, wait.count())));
            for (int i = 0; i < ready; ++i)
                on_event(*static_cast<Window*>(events[static_cast<size_t>(i)].data.ptr));
        }
        std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
        return std::move(result);
    }

private:
    void begin(Window& window, Clock::time_point now)
    {
        if (window.fd >= 0) {
            // The window would wait for it; a second late is a failure all the same.
            if (now - window.started < REQUEST_LIMIT) {
                ++result.failed;
                ++result.failures["a poll still under way a second later"];
                return;
            }
            fail(window, "no answer within the client's time-out");
        }
        window.sending = send_every > 0 && ++polls_begun % send_every == 0;
        if (window.sending) {
            window.request = window.conversation->send;
        } else {
            window.request = window.conversation->fetch;
            window.request.chop(2);
            window.request.append(", \"after\": \"").append(window.cursor).append("\"}\n");
        }
        window.sent = 0;
        window.response.clear();
        window.started = now;
        window.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (window.fd < 0)
            return fail(window, std::string("socket: ") + std::strerror(errno));
        ++in_flight;
        if (::bind(window.fd, reinterpret_cast<const sockaddr*>(&window.source),
                   sizeof window.source) != 0)
            return fail(window, std::string("bind: ") + std::strerror(errno));
        if (::connect(window.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 &&
            errno != EINPROGRESS)
            return fail(window, std::string("connect: ") + std::strerror(errno));
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.ptr = &window;
        window.waiting_for = event.events;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, window.fd, &event) != 0)
            fail(window, std::string("epoll_ctl: ") + std::strerror(errno));
    }

    void on_event(Window& window)
    {
        if (window.fd < 0)
            return;
        if (tls)
            return drive_tls(window);
        if (window.sent < window.request.size()) {
            const ssize_t n =
                ::send(window.fd, window.request.constData() + window.sent,
                       static_cast<size_t>(window.request.size() - window.sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return fail(window, std::string("send: ") + std::strerror(errno));
            if (n > 0)
                window.sent += n;
            if (window.sent < window.request.size())
                return;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &window;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, window.fd, &event);
        }
        char piece[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(window.fd, piece, sizeof piece, 0);
            if (n > 0) {
                window.response.append(piece, n);
                if (window.response.contains('\n'))
                    return finish(window);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            return fail(window, n == 0 ? "closed without an answer"
                                       : std::string("recv: ") + std::strerror(errno));
        }
    }

    // Connection, handshake, request and response, each step as far as the socket lets it go.
    void drive_tls(Window& window)
    {
        const size_t index = static_cast<size_t>(&window - windows.data());
        if (!window.ssl) {
            window.ssl.reset(::SSL_new(tls->context.get()));
            window.handshaken = false;
            SSL* ssl = window.ssl.get();
            if (!ssl || ::SSL_set_fd(ssl, window.fd) != 1 ||
                ::SSL_set1_host(ssl, tls->host.c_str()) != 1 ||
                ::SSL_set_tlsext_host_name(ssl, tls->host.c_str()) != 1 ||
                (tls->sessions[index] && ::SSL_set_session(ssl, tls->sessions[index].get()) != 1))
                return fail(window, tls_failure("SSL_new"));
            ::SSL_set_connect_state(ssl);
        }
        SSL* ssl = window.ssl.get();
        char piece[16 * 1024];
        for (;;) {
            errno = 0;
            int done = 0;
            size_t moved = 0;
            const char* step = nullptr;
            if (!window.handshaken) {
                step = "handshake";
                done = ::SSL_do_handshake(ssl);
                if (done == 1) {
                    window.handshaken = true;
                    ++(::SSL_session_reused(ssl) ? result.resumed : result.full_handshakes);
                    continue;
                }
            } else if (window.sent < window.request.size()) {
                step = "send";
                done = ::SSL_write_ex(ssl, window.request.constData() + window.sent,
                                      static_cast<size_t>(window.request.size() - window.sent),
                                      &moved);
                if (done == 1) {
                    window.sent += static_cast<qsizetype>(moved);
                    continue;
                }
            } else {
                step = "receive";
                done = ::SSL_read_ex(ssl, piece, sizeof piece, &moved);
                if (done == 1) {
                    window.response.append(piece, static_cast<qsizetype>(moved));
                    if (window.response.contains('\n'))
                        return finish(window);
                    continue;
                }
            }
            switch (::SSL_get_error(ssl, done)) {
            case SSL_ERROR_WANT_READ:
                return wait_for(window, EPOLLIN);
            case SSL_ERROR_WANT_WRITE:
                return wait_for(window, EPOLLOUT);
            default:
                return fail(window, tls_failure(step));
            }
        }
    }

    void wait_for(Window& window, uint32_t events)
    {
        if (window.waiting_for == events)
            return;
        window.waiting_for = events;
        epoll_event event{};
        event.events = events;
        event.data.ptr = &window;
        if (::epoll_ctl(epoll, EPOLL_CTL_MOD, window.fd, &event) != 0)
            fail(window, std::string("epoll_ctl: ") + std::strerror(errno));
    }

    void finish(Window& window)
    {
        const QByteArray& response = window.response;
        if (!response.startsWith(OK_START))
            return fail(window, response.left(response.indexOf('\n')).toStdString());
        if (window.sending) {
            ++result.sends;
        } else {
            const qsizetype at = response.indexOf(CURSOR_MEMBER);
            const qsizetype end = at < 0 ? -1 : response.indexOf('"', at + CURSOR_MEMBER.size());
            if (end < 0)
                return fail(window, "a poll answered without a cursor");
            window.cursor =
                response.mid(at + CURSOR_MEMBER.size(), end - at - CURSOR_MEMBER.size());
            ++result.polls;
            if (!response.contains(NO_MESSAGES))
                ++result.polls_with_messages;
        }
        result.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - window.started).count());
        close_exchange(window);
    }

    void fail(Window& window, const std::string& why)
    {
        ++result.failed;
        ++result.failures[why];
        close_exchange(window);
    }

    void close_exchange(Window& window)
    {
        if (window.fd < 0)
            return;
        if (window.ssl) {
            if (window.handshaken) {
                // Kept for the window's next exchange; the close_notify keeps it fit for
                // resumption.
                tls->sessions[static_cast<size_t>(&window - windows.data())].reset(
                    ::SSL_get1_session(window.ssl.get()));
                ::SSL_shutdown(window.ssl.get());
            }
            window.ssl.reset();
        }
        ::close(window.fd);
        window.fd = -1;
        --in_flight;
    }

    sockaddr_in address{};
    const int send_every;
    TlsClients* tls;
    int epoll = -1;
    std::vector<Window> windows;
    qint64 polls_begun = 0;
    int in_flight = 0;
    OpenWindows::Result result;
};

} // namespace

double OpenWindows::Result::latency_ms(double fraction) const
{
    if (latencies_ms.empty())
        return 0;
    const auto rank = static_cast<size_t>(std::ceil(fraction * double(latencies_ms.size())));
    return latencies_ms[std::clamp<size_t>(rank, 1, latencies_ms.size()) - 1];
}

OpenWindows::OpenWindows(quint16 port, std::vector<Conversation> conversations, int send_every)
    : port(port)
    , conversations(std::move(conversations))
    , send_every(send_every)
{}

OpenWindows::~OpenWindows() = default;

void OpenWindows::use_tls(const QString& authority, const QByteArray& host)
{
    tls = std::make_unique<TlsClients>(authority, host);
}

OpenWindows::Result OpenWindows::run(int windows, std::chrono::milliseconds duration) const
{
    Run run(port, conversations, windows, send_every, tls.get());
    return run.go(duration);
}

QByteArray OpenWindows::cursor_of(const QByteArray& reply)
{
    static constexpr QByteArrayView MEMBER = "\"cursor\": \"";
    const qsizetype at = reply.indexOf(MEMBER);
    const qsizetype end = at < 0 ? -1 : reply.indexOf('"', at + MEMBER.size());
    if (end < 0)
        throw std::runtime_error("a fetch reply without a cursor");
    return reply.mid(at + MEMBER.size(), end - at - MEMBER.size());
}
