// SPDX-License-Identifier: MIT

#pragma once

#include "server/client_address.h"
#include "server/file_descriptor.h"
#include "server/net/deadline_list.h"
#include "server/service/request.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <sys/socket.h>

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

    // What the log line says.
    Action action = Action::None;
    QString username;
    QByteArrayView result;
    bool logged = false;
};
