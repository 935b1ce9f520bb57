// SPDX-License-Identifier: MIT

#pragma once

#include "server/file_descriptor.h"
#include "server/net/admission.h"
#include "server/net/agent_port.h"
#include "server/net/connection.h"
#include "server/net/listener.h"
#include "server/net/pending_jobs.h"
#include "server/net/poller.h"
#include "server/net/stop_signals.h"
#include "server/net/transport.h"
#include "server/server_settings.h"
#include "server/service/chat_service.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class ChatService;
class RequestLog;

// The chat server's network side: one thread with an epoll loop, one request line and one
// response line per connection. A slow or silent client holds only its own connection, which
// is dropped when its time runs out; whatever a request waits for (a password check, a commit,
// the store's answers) the service runs elsewhere, and the connection waits under a ticket.
class ChatServer
{
public:
    // Listens at once; throws StartupError when it cannot.
    ChatServer(const ServerSettings& settings, ChatService& service, RequestLog& log);
    ~ChatServer();
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    // The address and port actually listened on.
    QString listening_at() const;

    // Serves until SIGINT or SIGTERM, which the caller must have blocked in every thread with
    // SIGHUP (which re-reads the TLS files),
    // then lets the open connections finish for a moment and returns.
    void run();

private:
    using Clock = Connection::Clock;

    void accept_connections();
    // Closes the connection that has waited longest for a request it has hardly begun, to
    // make room for a new one; false when every connection is further on.
    bool shed_idlest();
    void open_connection(FileDescriptor socket, const sockaddr_storage& address);
    void read_proxy_header(Connection& connection);
    void admit(Connection& connection);
    void handshake(Connection& connection);
    void on_event(Connection& connection, unsigned events);
    void read_request(Connection& connection);
    void answer(Connection& connection, QByteArrayView line);
    void deliver(Connection& connection, Outcome outcome);
    void wait_for(Connection& connection, const Ticket& ticket);
    void take_service_answers();
    void probe(Connection& connection);
    void reply(Connection& connection, QByteArray response);
    void write_response(Connection& connection);
    void take_write_turns();
    void drain(Connection& connection);
    void finish_request(Connection& connection);
    // Whether `result` went through; otherwise waits for the connection's next event, or
    // closes it when the client is gone.
    bool went_through(Connection& connection, Transport::Result result);
    // Writes what fits at once; the connection is closed right after, whatever happens.
    void send_now(Connection& connection, QByteArrayView bytes);
    void close_connection(Connection& connection);
    void ensure_watched(Connection& connection);
    void log_request(Connection& connection);

    void expire_deadlines();
    void time_out(Connection& connection);
    int milliseconds_to_next_deadline() const;

    void on_signals();
    void begin_stop(int signal_number);

    const ServerSettings settings;
    ChatService& service;
    RequestLog& log;

    Listener listener;
    // Only with an agent port.
    std::optional<AgentPort> agent;
    std::unique_ptr<Transport> transport;
    Admission admission;
    Poller poller;
    SignalReader signal_reader;

    std::vector<std::unique_ptr<Connection>> connections;
    int open_count = 0;
    quint64 last_serial = 0;
    PendingJobs jobs;
    // Connections with more to write whose turn is over, in the order of their next turns.
    std::vector<std::pair<Connection*, quint64>> write_turns;
    // Bytes of responses not written yet, over all connections.
    qint64 queued_bytes = 0;
    DeadlineList deadlines;
    std::vector<char> scratch;
    Clock::time_point now;
    Clock::time_point next_outside_check;

    bool stopping = false;
    Clock::time_point stop_deadline;
};
