// SPDX-License-Identifier: MIT

#include "server/net/chat_server.h"

#include "common/system_error.h"
#include "server/net/plain_transport.h"
#include "server/net/proxy_header.h"
#include "server/net/stop_signals.h"
#include "server/net/tls_transport.h"
#include "server/service/chat_service.h"
#include "server/service/request_log.h"

#include <cerrno>
#include <sys/epoll.h>

#include <algorithm>
#include <optional>
#include <variant>

namespace {

// Bytes taken from a socket in one receive.
constexpr qsizetype RECEIVE_PIECE = 64 * 1024;
// Receives of dropped bytes in one turn, so that one client's flood cannot starve the others.
constexpr int DRAINS_PER_TURN = 16;
// How long the open connections may take to finish once a stop is asked for.
constexpr std::chrono::milliseconds STOP_GRACE{2000};
constexpr int EVENTS_PER_WAIT = 128;
// Bytes written to one connection before the others have their turn, so that a long
// response cannot keep a short one waiting.
constexpr qsizetype WRITE_SLICE = 256 * 1024;
// Responses up to this size are never refused for want of room to queue them.
constexpr qsizetype SMALL_RESPONSE = 64 * 1024;
// How often a busy server asks the database whether another process changed the accounts,
// which also tells whether the database still answers. A quiet server asks at its next
// request.
constexpr std::chrono::milliseconds OUTSIDE_CHECK_INTERVAL{50};

// What the log says about connections that end without a refusal of their own.
constexpr QByteArrayView NO_REQUEST = "closed without a request";
constexpr QByteArrayView CONNECTION_LOST = "connection lost";
constexpr QByteArrayView NOT_TAKEN = "response not taken in time";
constexpr QByteArrayView SERVER_STOPPED = "server stopped";
constexpr QByteArrayView NO_PROXY_HEADER = "no valid PROXY protocol header";
// The message may still be stored: the client is told nothing rather than something wrong.
constexpr QByteArrayView NOT_STORED_IN_TIME = "closed while its message was being stored";

// Calls whichever of its lambdas takes the alternative a variant holds.
template <typename... Lambdas> struct Overloaded : Lambdas...
{
    using Lambdas::operator()...;
};

std::unique_ptr<Transport> make_transport(const ServerSettings& settings)
{
    if (settings.tls_certificate.isEmpty())
        return std::make_unique<PlainTransport>();
    return std::make_unique<TlsTransport>(
        TlsContext::Files{settings.tls_certificate, settings.tls_key, settings.tls_ticket_keys});
}

} // namespace

ChatServer::ChatServer(const ServerSettings& settings, ChatService& service, RequestLog& log)
    : settings(settings)
    , service(service)
    , log(log)
    , listener(settings.listen_address, settings.port)
    , transport(make_transport(settings))
    , admission(listener, *transport, log, settings.max_connections_per_address)
    , jobs(service)
    , deadlines(settings.idle_timeout)
    , scratch(RECEIVE_PIECE)
{
    poller.watch(listener.fd(), &listener, EPOLLIN);
    poller.watch(signal_reader.fd(), &signal_reader, EPOLLIN);
    for (const int fd : service.notify_fds()) {
        if (fd >= 0)
            poller.watch(fd, &service, EPOLLIN);
    }
    if (settings.agent_port != 0) {
        agent.emplace(settings.agent_address, settings.agent_port);
        poller.watch(agent->fd(), &*agent, EPOLLIN);
    }
}

ChatServer::~ChatServer() = default;

QString ChatServer::listening_at() const
{
    return listener.listening_at();
}

void ChatServer::run()
{
    epoll_event events[EVENTS_PER_WAIT];
    for (;;) {
        if (stopping && (open_count == 0 || Clock::now() >= stop_deadline))
            break;
        const bool more_to_do = !write_turns.empty();
        const int ready =
            poller.wait(events, EVENTS_PER_WAIT, more_to_do ? 0 : milliseconds_to_next_deadline());
        now = Clock::now();
        if (now >= next_outside_check) {
            service.notice_outside_changes();
            next_outside_check = now + OUTSIDE_CHECK_INTERVAL;
        }
        for (int i = 0; i < ready; ++i) {
            void* const tag = events[i].data.ptr;
            if (tag == &listener)
                accept_connections();
            else if (tag == &signal_reader)
                on_signals();
            else if (tag == &service)
                take_service_answers();
            else if (agent && tag == &*agent)
                agent->answer(service.agent_says_up(now));
            else
                on_event(*static_cast<Connection*>(tag), events[i].events);
        }
        for (auto& [ticket, outcome] : service.expire(now)) {
            if (Connection* const connection = jobs.take(ticket))
                deliver(*connection, std::move(outcome));
        }
        // Outcomes decided in this turn without a job's answer: the checks that newer ones
        // took the place of.
        if (service.has_answers())
            take_service_answers();
        service.ask_gathered_questions();
        take_write_turns();
        expire_deadlines();
        log.flush();
    }

    for (const std::unique_ptr<Connection>& connection : connections) {
        if (connection && connection->socket.is_open()) {
            if (!connection->logged)
                connection->result = SERVER_STOPPED;
            close_connection(*connection);
        }
    }
    log.note("stopped");
    log.flush();
}

void ChatServer::accept_connections()
{
    for (Admission::Arrival& arrival : admission.accept_waiting()) {
        // Behind a load balancer, the client is known only once its header is read.
        if (!settings.proxy_protocol && admission.at_limit(ClientAddress(arrival.address)))
            admission.refuse(std::move(arrival), Refusal::TooManyConnections);
        else if (open_count >= settings.max_connections && !shed_idlest())
            admission.refuse(std::move(arrival), Refusal::Busy);
        else
            open_connection(std::move(arrival.socket), arrival.address);
    }
}

bool ChatServer::shed_idlest()
{
    Connection* const idlest = admission.idlest(deadlines);
    if (!idlest)
        return false;
    idlest->result = refusal_text(Refusal::Busy);
    send_now(*idlest, refusal_line(Refusal::Busy));
    close_connection(*idlest);
    return true;
}

void ChatServer::open_connection(FileDescriptor socket, const sockaddr_storage& address)
{
    const size_t fd = static_cast<size_t>(socket.get());
    if (fd >= connections.size())
        connections.resize(fd + 1);
    std::unique_ptr<Connection>& slot = connections[fd];
    if (!slot)
        slot = std::make_unique<Connection>();
    Connection& connection = *slot;
    connection = Connection(std::move(socket), ++last_serial, address);
    ++open_count;
    // The turn may have begun long ago: a process stopped or starved in the middle of it finds
    // new connections waiting, whose time starts now, not when the turn began.
    now = Clock::now();
    deadlines.arm(connection, now);
    if (settings.proxy_protocol) {
        connection.state = Connection::State::ReadingProxyHeader;
        read_proxy_header(connection);
    } else {
        admit(connection);
    }
}

void ChatServer::read_proxy_header(Connection& connection)
{
    const Admission::HeaderRead read = admission.read_proxy_header(connection);
    if (!went_through(connection, read.received))
        return;
    switch (read.status) {
    case ProxyHeader::Status::Incomplete:
        ensure_watched(connection);
        return;
    case ProxyHeader::Status::Invalid:
        connection.result = NO_PROXY_HEADER;
        close_connection(connection);
        return;
    case ProxyHeader::Status::Complete:
        break;
    }
    connection.state = Connection::State::Reading;
    if (admission.at_limit(connection.client)) {
        // Counted like any other until its refusal is out and it closes.
        admission.count(connection.client);
        connection.drain_after_reply = true;
        deliver(connection, ChatService::refuse(Refusal::TooManyConnections));
        return;
    }
    admit(connection);
}

void ChatServer::admit(Connection& connection)
{
    admission.count(connection.client);
    connection.state = Connection::State::Handshaking;
    handshake(connection);
}

void ChatServer::handshake(Connection& connection)
{
    if (!went_through(connection, transport->handshake(connection)))
        return;
    connection.state = Connection::State::Reading;
    // The request line has usually arrived by now; answering it at once spares the epoll
    // calls altogether.
    read_request(connection);
}

void ChatServer::on_event(Connection& connection, unsigned events)
{
    // An event can still come for a connection closed earlier in the same turn.
    if (!connection.socket.is_open())
        return;
    switch (connection.state) {
    case Connection::State::ReadingProxyHeader:
        read_proxy_header(connection);
        break;
    case Connection::State::Handshaking:
        handshake(connection);
        break;
    case Connection::State::Reading:
        read_request(connection);
        break;
    case Connection::State::Verifying:
    case Connection::State::Querying:
        if (events & (EPOLLHUP | EPOLLERR)) {
            connection.result = CONNECTION_LOST;
            close_connection(connection);
        } else if ((events & EPOLLRDHUP) && !connection.probed) {
            probe(connection);
        }
        break;
    case Connection::State::Storing:
        // Whether the client is still there shows when the answer is written.
        break;
    case Connection::State::Writing:
        // A connection waiting for its turn is written to then.
        if (!connection.waiting_for_turn)
            write_response(connection);
        break;
    case Connection::State::Draining:
        drain(connection);
        break;
    }
}

void ChatServer::read_request(Connection& connection)
{
    for (;;) {
        const Transport::Result read = transport->read(connection, scratch.data(), RECEIVE_PIECE);
        if (read.status == Transport::Status::Done) {
            QByteArrayView line;
            switch (connection.take_piece(QByteArrayView(scratch.data(), read.bytes), line)) {
            case Connection::Piece::More:
                continue;
            case Connection::Piece::TooLong:
                deliver(connection, ChatService::refuse(Refusal::RequestTooLong));
                return;
            case Connection::Piece::Line:
                answer(connection, line);
                return;
            }
        }
        // The client closed its side: what came is the whole request.
        if (read.status == Transport::Status::Closed && !connection.input.isEmpty())
            answer(connection, connection.input);
        else
            went_through(connection, read);
        return;
    }
}

void ChatServer::answer(Connection& connection, QByteArrayView line)
{
    Outcome outcome = service.handle(line, connection.client, now);
    connection.input.clear();
    deliver(connection, std::move(outcome));
}

void ChatServer::deliver(Connection& connection, Outcome outcome)
{
    connection.action = outcome.action;
    connection.username = std::move(outcome.username);
    connection.result = outcome.result;
    std::visit(Overloaded{
                   [&](Reply& ready) { reply(connection, std::move(ready.line)); },
                   [&](const Ticket& ticket) { wait_for(connection, ticket); },
               },
               outcome.next);
}

void ChatServer::wait_for(Connection& connection, const Ticket& ticket)
{
    jobs.wait(connection, ticket.number);
    switch (ticket.wait) {
    case Wait::Check:
        connection.state = Connection::State::Verifying;
        break;
    case Wait::Store:
        connection.state = Connection::State::Storing;
        // The writer has as long as a client has for its request, and so has the client:
        // whether it is still there shows when the answer is written.
        deadlines.arm(connection, now);
        return;
    case Wait::Questions:
        connection.state = Connection::State::Querying;
        // The reply has as long to be built as a client has for its request.
        deadlines.arm(connection, now);
        break;
    }
    // Watching the connection tells when the client goes away, so that a check can be
    // dropped before it runs.
    ensure_watched(connection);
}

void ChatServer::take_service_answers()
{
    for (auto& [ticket, outcome] : service.take_answers(now)) {
        if (Connection* const connection = jobs.take(ticket))
            deliver(*connection, std::move(outcome));
    }
}

void ChatServer::probe(Connection& connection)
{
    // A client that closed only its sending side still waits for the response; one that
    // closed the whole connection answers any byte with a reset, which drops its check. Every
    // response begins with this byte, so nothing is sent that would not be sent anyway.
    connection.probed = true;
    const Transport::Result sent = transport->write(connection, "{");
    if (sent.status != Transport::Status::Done || sent.bytes != 1) {
        connection.result = CONNECTION_LOST;
        close_connection(connection);
    }
}

void ChatServer::reply(Connection& connection, QByteArray response)
{
    if (response.size() > SMALL_RESPONSE &&
        queued_bytes + response.size() > settings.max_queued_bytes) {
        connection.result = refusal_text(Refusal::Busy);
        response = refusal_line(Refusal::Busy);
    }
    connection.state = Connection::State::Writing;
    connection.output = std::move(response);
    connection.written = connection.probed ? 1 : 0;
    queued_bytes += connection.output.size() - connection.written;
    write_response(connection);
}

void ChatServer::write_response(Connection& connection)
{
    qsizetype sent_this_turn = 0;
    while (connection.written < connection.output.size()) {
        if (sent_this_turn >= WRITE_SLICE) {
            // This connection's turn is over; it goes on once the others have had theirs.
            deadlines.arm(connection, now);
            connection.waiting_for_turn = true;
            write_turns.push_back({&connection, connection.serial});
            return;
        }
        const qsizetype left = connection.output.size() - connection.written;
        const Transport::Result sent = transport->write(
            connection, QByteArrayView(connection.output)
                            .sliced(connection.written, std::min(left, WRITE_SLICE)));
        if (sent.status == Transport::Status::Done) {
            connection.written += sent.bytes;
            queued_bytes -= sent.bytes;
            sent_this_turn += sent.bytes;
            continue;
        }
        if (sent.status == Transport::Status::WouldBlock && sent_this_turn > 0)
            deadlines.arm(connection, now);
        went_through(connection, sent);
        return;
    }
    finish_request(connection);
}

void ChatServer::take_write_turns()
{
    std::vector<std::pair<Connection*, quint64>> turns = std::exchange(write_turns, {});
    for (const auto& [connection, serial] : turns) {
        // The connection may have been closed, and its slot reused, since it queued.
        if (connection->serial != serial || connection->state != Connection::State::Writing)
            continue;
        connection->waiting_for_turn = false;
        write_response(*connection);
    }
}

void ChatServer::finish_request(Connection& connection)
{
    log_request(connection);
    // Lets go of the cached response at once, so that a send need not copy it. Nothing is left
    // to write, so nothing of it counts as queued any more.
    connection.output = QByteArray();
    connection.written = 0;
    if (!connection.drain_after_reply && !transport->drains_before_close()) {
        close_connection(connection);
        return;
    }
    transport->shutdown(connection);
    connection.state = Connection::State::Draining;
    deadlines.arm(connection, now);
    drain(connection);
}

void ChatServer::drain(Connection& connection)
{
    for (int piece = 0; piece < DRAINS_PER_TURN; ++piece) {
        const Transport::Result dropped =
            transport->read(connection, scratch.data(), RECEIVE_PIECE);
        if (dropped.status == Transport::Status::Done)
            continue;
        went_through(connection, dropped);
        return;
    }
}

bool ChatServer::went_through(Connection& connection, Transport::Result result)
{
    switch (result.status) {
    case Transport::Status::Done:
        return true;
    case Transport::Status::WouldBlock:
        ensure_watched(connection);
        return false;
    case Transport::Status::Closed:
        // A client that closes before its request is whole has sent none; one that closes
        // while draining has taken its response.
        if (connection.state != Connection::State::Draining)
            connection.result = NO_REQUEST;
        break;
    case Transport::Status::Lost:
        if (connection.state != Connection::State::Draining)
            connection.result = CONNECTION_LOST;
        break;
    }
    // A failed TLS handshake says why.
    if (!connection.transport_failure.isEmpty())
        connection.result = connection.transport_failure;
    close_connection(connection);
    return false;
}

void ChatServer::send_now(Connection& connection, QByteArrayView bytes)
{
    transport->write(connection, bytes);
}

void ChatServer::close_connection(Connection& connection)
{
    if (!connection.logged)
        log_request(connection);
    deadlines.disarm(connection);
    if (connection.state == Connection::State::Writing)
        queued_bytes -= connection.output.size() - connection.written;
    jobs.forget(connection);
    // A connection still waiting for its header was not counted for any client.
    if (connection.state != Connection::State::ReadingProxyHeader) {
        admission.uncount(connection.client);
    }
    // Closes the socket and lets go of everything the connection held.
    connection = Connection();
    --open_count;
}

void ChatServer::ensure_watched(Connection& connection)
{
    if (connection.watched)
        return;
    if (!poller.watch_connection(connection.socket.get(), &connection)) {
        log.note(
            (QStringLiteral("watching a connection failed: ") + system_error_text(errno)).toUtf8());
        connection.result = CONNECTION_LOST;
        close_connection(connection);
        return;
    }
    connection.watched = true;
}

void ChatServer::log_request(Connection& connection)
{
    connection.logged = true;
    if (connection.result.isNull())
        connection.result = CONNECTION_LOST;
    log.request(connection.address, connection.action, connection.username, connection.result,
                Clock::now() - connection.accepted_at);
}

void ChatServer::expire_deadlines()
{
    now = Clock::now();
    while (DeadlineList::Entry* const due = deadlines.first_expired(now))
        time_out(static_cast<Connection&>(*due));
}

void ChatServer::time_out(Connection& connection)
{
    switch (connection.state) {
    case Connection::State::ReadingProxyHeader:
        connection.result = NO_PROXY_HEADER;
        break;
    case Connection::State::Handshaking:
        connection.result = NO_REQUEST;
        break;
    case Connection::State::Reading:
        connection.result = refusal_text(Refusal::RequestTooSlow);
        send_now(connection, refusal_line(Refusal::RequestTooSlow));
        break;
    case Connection::State::Verifying:
    case Connection::State::Querying:
        connection.result = refusal_text(Refusal::Busy);
        send_now(connection,
                 QByteArrayView(refusal_line(Refusal::Busy)).sliced(connection.probed ? 1 : 0));
        break;
    case Connection::State::Storing:
        connection.result = NOT_STORED_IN_TIME;
        break;
    case Connection::State::Writing:
        connection.result = NOT_TAKEN;
        break;
    case Connection::State::Draining:
        break;
    }
    close_connection(connection);
}

int ChatServer::milliseconds_to_next_deadline() const
{
    std::optional<Clock::time_point> next = deadlines.next();
    // Requests that wait for the database need a turn now and then, to see whether it still
    // answers.
    if (service.waiting())
        next = next ? std::min(*next, next_outside_check) : next_outside_check;
    if (const std::optional<Clock::time_point> wake = service.wake_at())
        next = next ? std::min(*next, *wake) : *wake;
    if (stopping)
        next = next ? std::min(*next, stop_deadline) : stop_deadline;
    if (!next)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::max<qint64>(0, left.count()));
}

void ChatServer::on_signals()
{
    for (const int signal_number : signal_reader.take()) {
        // Connections under way keep the TLS context they began with; the next ones get the
        // new one.
        if (signal_number == SIGHUP)
            log.note(transport->reload());
        else
            begin_stop(signal_number);
    }
}

void ChatServer::begin_stop(int signal_number)
{
    if (stopping) {
        // A second signal ends the grace period.
        stop_deadline = now;
        return;
    }
    stopping = true;
    stop_deadline = now + STOP_GRACE;
    // Closing the listener takes it out of the epoll set.
    listener.close();
    if (agent)
        agent->close();
    log.note(QByteArray("stopping on ").append(stop_signal_name(signal_number)));
}
