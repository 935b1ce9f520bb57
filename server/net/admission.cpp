// SPDX-License-Identifier: MIT

#include "server/net/admission.h"

#include "common/system_error.h"
#include "server/net/connection.h"
#include "server/net/listener.h"
#include "server/net/socket_io.h"
#include "server/service/request_log.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// Connections accepted in one turn of the loop.
constexpr int ACCEPTS_PER_TURN = 64;
// What a refusal at accept takes of what the client already sent.
constexpr qsizetype RECEIVE_PIECE = 64 * 1024;

// Holds a descriptor open for no other purpose than to be given up in accept_waiting(). If the
// open fails, the reserve stays closed and the next shortage there is logged instead.
FileDescriptor open_reserve()
{
    return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

} // namespace

Admission::Admission(const Listener& listener, Transport& transport, RequestLog& log,
                     int max_per_client)
    : listener(listener)
    , transport(transport)
    , log(log)
    , max_per_client(max_per_client)
    , reserve(open_reserve())
    , scratch(RECEIVE_PIECE)
{}

// Failed tries count towards the limit too, so the loop ends even if every accept fails. What is
// still queued then waits for the next turn.
std::vector<Admission::Arrival> Admission::accept_waiting()
{
    std::vector<Arrival> arrivals;
    for (int accepted = 0; accepted < ACCEPTS_PER_TURN; ++accepted) {
        Arrival arrival;
        arrival.socket = listener.accept(arrival.address);
        if (arrival.socket.is_open()) {
            arrivals.push_back(std::move(arrival));
            continue;
        }
        // These concern one call or one client that gave up, so others may still be waiting behind
        // it.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // The order matters: closing the reserve frees the one descriptor that accept needs, and
        // refuse() takes the socket over and closes it before returning, which leaves room to open
        // the reserve again.
        if ((errno == EMFILE || errno == ENFILE) && reserve.is_open()) {
            reserve.reset();
            Arrival turned_away;
            turned_away.socket = listener.accept(turned_away.address);
            if (turned_away.socket.is_open())
                refuse(std::move(turned_away), Refusal::Busy);
            reserve = open_reserve();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log.note((QStringLiteral("accepting a connection failed: ") + system_error_text(errno))
                         .toUtf8());
        break;
    }
    return arrivals;
}

void Admission::refuse(Arrival arrival, Refusal refusal)
{
    // Owns the socket, so returning closes it. This connection was never counted, so it must not
    // be passed to uncount().
    Connection refused(std::move(arrival.socket), 0, arrival.address);
    // Taking what the client already sent keeps the close from resetting the connection
    // before the refusal is read.
    transport.read(refused, scratch.data(), RECEIVE_PIECE);
    transport.write(refused, refusal_line(refusal));
    log.request(arrival.address, Action::None, QStringView(), refusal_text(refusal),
                std::chrono::nanoseconds(0));
}

bool Admission::at_limit(const ClientAddress& client) const
{
    // Looks up without inserting, so asking leaves no entry behind. With a limit of 3, a client
    // with 3 open is at its limit and its fourth is turned away.
    const auto it = open_by_client.find(client);
    return it != open_by_client.end() && it->second >= max_per_client;
}

void Admission::count(const ClientAddress& client)
{
    ++open_by_client[client];
}

// Needs an earlier count() for the same address, since the entry is used without a check that it
// exists.
void Admission::uncount(const ClientAddress& client)
{
    if (const auto it = open_by_client.find(client); --it->second == 0)
        open_by_client.erase(it);
}

Connection* Admission::idlest(const DeadlineList& deadlines)
{
    Connection* idlest = nullptr;
    for (DeadlineList::Entry* entry = deadlines.earliest(); entry;
         entry = deadlines.later_than(*entry)) {
        auto& connection = static_cast<Connection&>(*entry);
        if (connection.state != Connection::State::ReadingProxyHeader &&
            connection.state != Connection::State::Handshaking &&
            connection.state != Connection::State::Reading)
            continue;
        // The strict comparison lets the earlier deadline win a tie: with 40, 12 and 12 bytes
        // received, the second connection is chosen.
        if (!idlest || connection.input.size() < idlest->input.size())
            idlest = &connection;
        // Nothing can have sent less than nothing, so the rest need not be looked at.
        if (idlest->input.isEmpty())
            break;
    }
    return idlest;
}

Admission::HeaderRead Admission::read_proxy_header(Connection& connection)
{
    HeaderRead read;
    // Peeking means a partial header needs no buffer of its own: the next call sees it again from
    // its first byte.
    read.received = socket_io::receive(connection.socket.get(), scratch.data(),
                                       ProxyHeader::MAX_BYTES, MSG_PEEK);
    if (read.received.status != Transport::Status::Done)
        return read;
    const ProxyHeader header =
        ProxyHeader::parse(QByteArrayView(scratch.data(), read.received.bytes));
    read.status = header.status;
    if (header.status != ProxyHeader::Status::Complete)
        return read;
    // It has all arrived, so one receive takes it whole.
    socket_io::receive(connection.socket.get(), scratch.data(), header.length);
    // Without a source in the header, the connection keeps the address it had. The client must be
    // settled here, before it is counted, because uncount() later looks it up by the same value.
    if (header.source) {
        connection.address = *header.source;
        connection.client = ClientAddress(*header.source);
    }
    return read;
}
