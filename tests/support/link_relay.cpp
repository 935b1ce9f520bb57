// SPDX-License-Identifier: MIT

#include "tests/support/link_relay.h"

#include "server/file_descriptor.h"
#include "tests/support/socket_addresses.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qsizetype CHUNK_BYTES = 64 * 1024;
// Bytes on their way to one side beyond which the relay stops reading from the other, so
// that a slow reader holds up its sender as TCP would, and the relay's memory stays bounded.
constexpr qsizetype QUEUED_LIMIT = 4 * 1024 * 1024;
// The longest the loop sleeps without a reason: it also wakes for every change of mode.
constexpr std::chrono::milliseconds IDLE_POLL{100};

enum class Mode
{
    Pass,
    Delay,
    Silence,
};

struct Chunk
{
    Clock::time_point due;
    QByteArray bytes;
    qsizetype written = 0;
};

// The bytes read from one side and not yet written to the other.
struct Direction
{
    std::deque<Chunk> queue;
    qsizetype queued = 0;
    // The sending side has closed, or failed: nothing more comes.
    bool ended = false;
    // Its end was passed on (or the receiving side failed): nothing more goes.
    bool shut = false;
    // The last write found the receiving side's buffer full.
    bool blocked = false;

    void drop()
    {
        queue.clear();
        queued = 0;
        blocked = false;
    }
};

// One forwarded connection: `client` came to the relay, `server` is its connection to the
// target; `up` runs from the client to the server, `down` back.
struct Link
{
    FileDescriptor client;
    FileDescriptor server;
    Direction up;
    Direction down;
    // Whether the target spoke last: the client's next bytes begin a new round trip.
    bool answered = true;
};

// Reads what `from` has into `direction`; swallows it when `silent`. Returns the bytes read.
qint64 read_side(int from, Direction& direction, Clock::time_point due, bool silent)
{
    QByteArray bytes(CHUNK_BYTES, Qt::Uninitialized);
    const ssize_t received = ::recv(from, bytes.data(), static_cast<size_t>(bytes.size()), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (received <= 0) {
        direction.ended = true;
        return 0;
    }
    if (!silent) {
        bytes.truncate(received);
        direction.queued += received;
        direction.queue.push_back({due, std::move(bytes), 0});
    }
    return received;
}

// Writes the chunks of `direction` that are due to `to`, in order, and passes its end on.
void write_side(int to, Direction& direction, Clock::time_point now)
{
    direction.blocked = false;
    while (!direction.queue.empty() && direction.queue.front().due <= now) {
        Chunk& chunk = direction.queue.front();
        const ssize_t sent =
            ::send(to, chunk.bytes.constData() + chunk.written,
                   static_cast<size_t>(chunk.bytes.size() - chunk.written), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            direction.blocked = true;
            return;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            // The receiving side is gone: what is left can go nowhere.
            direction.drop();
            direction.shut = true;
            return;
        }
        chunk.written += sent;
        direction.queued -= sent;
        if (chunk.written == chunk.bytes.size())
            direction.queue.pop_front();
    }
    if (direction.ended && direction.queue.empty() && !direction.shut) {
        ::shutdown(to, SHUT_WR);
        direction.shut = true;
    }
}

void set_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

class LinkRelay::Loop
{
public:
    explicit Loop(quint16 target_port);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    quint16 port() const { return listening_port; }
    int connections_made() const { return made; }
    qint64 bytes_toward_target() const { return toward_target; }
    qint64 round_trips_begun() const { return round_trips; }
    void set(Mode mode, std::chrono::microseconds one_way);

private:
    void run();
    void accept_all();
    void wake();

    const quint16 target_port;
    quint16 listening_port = 0;
    FileDescriptor listener;
    FileDescriptor waker;

    std::mutex mutex;
    Mode mode = Mode::Pass;
    std::chrono::microseconds one_way{0};

    std::atomic<bool> stopping = false;
    std::atomic<int> made = 0;
    std::atomic<qint64> toward_target = 0;
    std::atomic<qint64> round_trips = 0;
    // Touched by the loop's thread only.
    std::vector<std::unique_ptr<Link>> links;
    std::thread thread;
};

LinkRelay::Loop::Loop(quint16 target_port)
    : target_port(target_port)
    , listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    , waker(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    sockaddr_in address = loopback_address();
    socklen_t length = sizeof address;
    if (!listener.is_open() || !waker.is_open() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 128) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the relay cannot listen on a loopback port");
    }
    listening_port = ntohs(address.sin_port);
    thread = std::thread([this] { run(); });
}

LinkRelay::Loop::~Loop()
{
    stopping = true;
    wake();
    thread.join();
}

void LinkRelay::Loop::set(Mode new_mode, std::chrono::microseconds new_one_way)
{
    {
        const std::lock_guard lock(mutex);
        mode = new_mode;
        one_way = new_one_way;
    }
    wake();
}

void LinkRelay::Loop::wake()
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(waker.get(), &one, sizeof one);
}

void LinkRelay::Loop::accept_all()
{
    for (;;) {
        FileDescriptor client(
            ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.is_open())
            return;
        // A blocking connect: the target is on this machine and answers or refuses at once.
        FileDescriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in target = loopback_address(target_port);
        if (!server.is_open() || ::connect(server.get(), reinterpret_cast<const sockaddr*>(&target),
                                           sizeof target) != 0) {
            // The target refuses: so does the relay, by closing.
            continue;
        }
        set_non_blocking(server.get());
        auto link = std::make_unique<Link>();
        link->client = std::move(client);
        link->server = std::move(server);
        links.push_back(std::move(link));
        ++made;
    }
}

void LinkRelay::Loop::run()
{
    std::vector<pollfd> polled;
    // A turn holds the lock but while it sleeps, so that once set() returns, every byte and
    // connection that comes after is handled in the new mode.
    std::unique_lock lock(mutex);
    // Each turn sleeps IDLE_POLL at most, which bounds the destructor's wait.
    while (!stopping) {
        bool silent = mode == Mode::Silence;
        auto now = Clock::now();

        // Flush what is due; in silence, what was under way is lost.
        for (const auto& link : links) {
            if (silent) {
                link->up.drop();
                link->down.drop();
                continue;
            }
            write_side(link->server.get(), link->up, now);
            write_side(link->client.get(), link->down, now);
        }
        std::erase_if(links, [](const std::unique_ptr<Link>& link) {
            return link->up.shut && link->down.shut;
        });

        polled.clear();
        polled.push_back({waker.get(), POLLIN, 0});
        // In silence new connections stay in the listen queue, as their SYN would wait.
        polled.push_back({silent ? -1 : listener.get(), POLLIN, 0});
        Clock::duration timeout = IDLE_POLL;
        const auto events_of = [&](const Direction& from, const Direction& to) {
            short events = 0;
            if (!from.ended && from.queued < QUEUED_LIMIT)
                events |= POLLIN;
            if (to.blocked)
                events |= POLLOUT;
            if (!to.blocked && !to.queue.empty())
                timeout = std::clamp(to.queue.front().due - now, Clock::duration(0), timeout);
            return events;
        };
        for (const auto& link : links) {
            const short client_events = events_of(link->up, link->down);
            const short server_events = events_of(link->down, link->up);
            // A descriptor with nothing to wait for stays out: a reset one would wake the loop
            // again and again.
            polled.push_back({client_events ? link->client.get() : -1, client_events, 0});
            polled.push_back({server_events ? link->server.get() : -1, server_events, 0});
        }
        // Microseconds, not poll()'s milliseconds: a delay line of a quarter of a millisecond.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(timeout);
        const timespec bound{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
        lock.unlock();
        const int ready = ::ppoll(polled.data(), polled.size(), &bound, nullptr);
        lock.lock();
        if (ready < 0 && errno != EINTR)
            return;
        silent = mode == Mode::Silence;
        const auto delay = mode == Mode::Delay ? one_way : std::chrono::microseconds(0);

        if (polled[0].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t read = ::read(waker.get(), &count, sizeof count);
        }
        now = Clock::now();
        const std::size_t existing = links.size();
        for (std::size_t i = 0; i < existing; ++i) {
            Link& link = *links[i];
            const short client_ready = polled[2 + 2 * i].revents;
            const short server_ready = polled[3 + 2 * i].revents;
            if (client_ready & (POLLIN | POLLHUP | POLLERR) && !link.up.ended) {
                const qint64 read = read_side(link.client.get(), link.up, now + delay, silent);
                toward_target += read;
                if (read > 0 && link.answered) {
                    link.answered = false;
                    ++round_trips;
                }
            }
            if (server_ready & (POLLIN | POLLHUP | POLLERR) && !link.down.ended) {
                if (read_side(link.server.get(), link.down, now + delay, silent) > 0)
                    link.answered = true;
            }
        }
        if (!silent && polled[1].revents & POLLIN)
            accept_all();
    }
}

LinkRelay::LinkRelay(quint16 target_port)
    : loop(std::make_unique<Loop>(target_port))
{}

LinkRelay::~LinkRelay() = default;

quint16 LinkRelay::port() const
{
    return loop->port();
}

void LinkRelay::pass()
{
    loop->set(Mode::Pass, std::chrono::microseconds(0));
}

void LinkRelay::delay(std::chrono::microseconds one_way)
{
    loop->set(Mode::Delay, one_way);
}

void LinkRelay::silence()
{
    loop->set(Mode::Silence, std::chrono::microseconds(0));
}

int LinkRelay::connections_made() const
{
    return loop->connections_made();
}

qint64 LinkRelay::bytes_toward_target() const
{
    return loop->bytes_toward_target();
}

qint64 LinkRelay::round_trips() const
{
    return loop->round_trips_begun();
}
