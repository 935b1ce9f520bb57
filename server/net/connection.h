// SPDX-License-Identifier: MIT

#pragma once

#include "server/client_address.h"
#include "server/file_descriptor.h"
#include "server/net/deadline_list.h"
#include "server/service/request.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <sys/socket.h>

struct ssl_st;

// The longest request line, without its line feed. A message of the most characters, each
// written as a surrogate pair of \u escapes, still fits.
inline constexpr qsizetype MAX_REQUEST_BYTES = 64 * 1024;

// Frees a connection's TLS session; defined with the TLS transport.
struct TlsSessionFree
{
    void operator()(ssl_st* ssl) const;
};

// How a connection goes, in the states of Connection::State:
//
//   accept --+-----------------------------------------+
//            | behind a load balancer                  |
//            v                                         v
//   ReadingProxyHeader --header read------------> Handshaking     (admitted: counted for
//            |          too many from the address?     |           its client's address)
//            |          the refusal is written         | transport ready
//            |                                         v
//            |                                      Reading --line--> ChatService
//            |                                                          |
//            |     +------------------+------------------+--------------+
//            |     | Ticket: Check    | Ticket: Store    | Ticket:      | Reply
//            |     |                  |                  | Questions    |
//            |     v                  v                  v              |
//            |  Verifying          Storing            Querying          |
//            |     |                  |                  |              |
//            |     +------------------+------------------+              |
//            |       take_answers(): a Reply, or another Ticket         v
//            |                                                       Writing (in slices,
//            |                                                          |     taking turns)
//            |                                                          | response out
//            |             Draining <--bytes came after the line--------+------> close
//            |             (until the client closes, then close)
//            +--> close (no valid header)
//
// A connection always has a deadline in `deadlines`, set at accept and set again as it starts
// Storing, Querying, Draining or another slice of Writing; when it passes, ChatServer::time_out()
// closes the connection, and first tells a client that waits for its request, its check or its
// reply that the request was too slow or the server busy. A request that waits for a database that
// has stopped answering is told so sooner, by ChatService::expire(). A client that goes away is
// noticed where its socket is read or written, or, while its request waits for a job, through the
// event it gets (see ChatServer::probe()). Closing a connection in any state lets go of its job in
// `jobs`, its place in the deadline list and its count for its client's address.
// ChatServer::deliver() is the one place where ChatService's outcome chooses the next state: a new
// kind of wait is a Wait, a state, and a case in ChatServer::wait_for().

// One client connection of the chat server, from accept to close. The server keeps one of
// these per file descriptor number and reuses it for the next connection on that number; a
// default-made Connection is a free slot, and making one afresh is how a slot is freed. Its
// deadline is its place in the server's DeadlineList.
struct Connection : DeadlineList::Entry
{
    using Clock = std::chrono::steady_clock;

    Connection() = default;
    Connection(FileDescriptor socket, quint64 serial, const sockaddr_storage& address)
        : socket(std::move(socket))
        , serial(serial)
        , address(address)
        , client(address)
        , accepted_at(Clock::now())
    {}

    enum class State
    {
        // Waiting for the load balancer's PROXY protocol header, which says who the client is.
        ReadingProxyHeader,
        // The transport readies the connection (an encrypted one shakes hands); the plain
        // one is ready at once.
        Handshaking,
        // Waiting for the request line.
        Reading,
        // The password is being checked on a worker thread.
        Verifying,
        // The message of a send is being stored on a worker thread.
        Storing,
        // The request waits for the answers of its questions to the store, asked on the
        // store's threads.
        Querying,
        // Writing the response line.
        Writing,
        // The response is out; the client's further bytes are read and dropped until it
        // closes, so that closing does not reset the connection under an unread response.
        Draining,
    };

    // What a piece of the request brought.
    enum class Piece
    {
        // The line goes on.
        More,
        // The line is whole: `line` below.
        Line,
        // The line is longer than MAX_REQUEST_BYTES.
        TooLong,
    };

    // Adds `piece`, as it came from the socket, to the request line. Once the line is whole,
    // `line` is it without its line feed (in `piece` itself when it came in one piece, else in
    // `input`), and drain_after_reply says whether bytes came after it.
    Piece take_piece(QByteArrayView piece, QByteArrayView& line);

    // Closed while the slot is free.
    FileDescriptor socket;
    // Tells apart the connections that use the same descriptor one after the other.
    quint64 serial = 0;
    State state = State::Reading;
    // The client's address: the connection's own, or the one its PROXY protocol header gave.
    sockaddr_storage address{};
    ClientAddress client;
    Clock::time_point accepted_at;
    // In the epoll set. A request that is answered at once never needs to be.
    bool watched = false;
    // The client sent bytes beyond its request line, or more than the server reads.
    bool drain_after_reply = false;

    // A request line that arrives in pieces.
    QByteArray input;
    QByteArray output;
    qsizetype written = 0;
    // The first byte of the response went out early, to learn whether the client is still
    // there (see ChatServer::probe).
    bool probed = false;
    // In the server's list of connections that go on writing in their next turn.
    bool waiting_for_turn = false;
    // What the request waits for under, while it waits for a job (see PendingJobs).
    quint64 ticket = 0;

    // The TLS session, from the start of the handshake on a TLS port.
    std::unique_ptr<ssl_st, TlsSessionFree> tls;
    // Why the transport lost the connection, for the log; empty when it has nothing to add.
    QByteArrayView transport_failure;
    // What the log line says.
    Action action = Action::None;
    QString username;
    QByteArrayView result;
    bool logged = false;
};
