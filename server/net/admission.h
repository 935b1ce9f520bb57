// SPDX-License-Identifier: MIT

#pragma once

#include "server/client_address.h"
#include "server/file_descriptor.h"
#include "server/net/proxy_header.h"
#include "server/net/transport.h"
#include "server/service/refusal.h"

#include <sys/socket.h>
#include <unordered_map>
#include <vector>

struct Connection;
class DeadlineList;
class Listener;
class RequestLog;

// Who gets a connection, kept apart from what a connection then does: takes the waiting
// connections from the listener, a bounded number a turn so that a flood of them cannot starve
// the connections already open; keeps a descriptor in reserve, so that when the descriptors
// run out a client is turned away with a refusal rather than left in the queue; refuses a
// client at once; counts the open connections by client address; and, behind a load balancer,
// reads the PROXY protocol header that says who the client is.
class Admission
{
public:
    // A connection just accepted, not yet anybody's.
    struct Arrival
    {
        FileDescriptor socket;
        sockaddr_storage address{};
    };

    // How far a connection's PROXY protocol header has come.
    struct HeaderRead
    {
        // Anything but Done: the socket's trouble, to be handled as for any receive.
        Transport::Result received;
        ProxyHeader::Status status = ProxyHeader::Status::Incomplete;
    };

    Admission(const Listener& listener, Transport& transport, RequestLog& log, int max_per_client);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The connections waiting at the listener, a turn's worth.
    std::vector<Arrival> accept_waiting();
    // Writes `refusal` to the client and closes the connection.
    void refuse(Arrival arrival, Refusal refusal);

    // Whether `client` has as many connections open as it may.
    bool at_limit(const ClientAddress& client) const;
    void count(const ClientAddress& client);
    void uncount(const ClientAddress& client);

    // The connection to close to make room for a new one while the server is full: of those
    // still waiting for their request, which have taken a slot and given nothing for it, the
    // one that sent the least, and of those the one that came first. Null when every
    // connection is further on.
    static Connection* idlest(const DeadlineList& deadlines);

    // Peeks at the connection's first bytes, leaving the client's own in the socket; once the
    // header is whole, takes it out and gives the connection the client's address it names.
    HeaderRead read_proxy_header(Connection& connection);

private:
    const Listener& listener;
    Transport& transport;
    RequestLog& log;
    const int max_per_client;
    FileDescriptor reserve;
    // Open connections by client address; addresses without any are not kept.
    std::unordered_map<ClientAddress, int, ClientAddress::Hash> open_by_client;
    std::vector<char> scratch;
};
