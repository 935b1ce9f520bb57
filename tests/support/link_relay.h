// SPDX-License-Identifier: MIT

#pragma once

#include <QtGlobal>

#include <chrono>
#include <memory>

// A TCP relay on a free loopback port that forwards every connection to `target_port` on
// 127.0.0.1, playing the network between them: it passes the bytes on, delays them, or goes
// silent, switched from the test at any time. One thread of its own runs a poll loop; the
// destructor stops it within a bounded time and closes every connection.
//
// - pass(): bytes go on as they arrive.
// - delay(d): every chunk read from either side is written to the other `d` later (each
//   direction, so a round trip takes 2 × d), in order: a delay line, not a rate limit. The
//   handshake of a new connection is not delayed, only its bytes.
// - silence(): every byte either side sends, and every byte still in the delay line, is
//   swallowed; connections stay open and neither side gets a FIN or a reset, as when a
//   partition drops every packet. New connections wait in the listen queue, not accepted,
//   as their SYN would wait for the link.
//
// The relay works on the bytes, not on the packets: what it swallowed is gone for good, where
// TCP would retransmit it once the link is back. A connection that lost bytes in a silence is
// therefore broken for its protocol after pass() or delay(): the ends must notice (by their
// own time-outs or a protocol error) and connect again; new connections work at once.
class LinkRelay
{
public:
    // Throws std::runtime_error when it cannot listen.
    explicit LinkRelay(quint16 target_port);
    ~LinkRelay();
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    quint16 port() const;

    void pass();
    void delay(std::chrono::microseconds one_way);
    void silence();

    // Connections that were forwarded, open or closed since.
    int connections_made() const;
    // Bytes read from the connecting side so far, swallowed ones included: a test waits for
    // this to grow to know that a question is on its way to the target.
    qint64 bytes_toward_target() const;
    // Round trips begun so far over all connections: each time a connection's client sends
    // after its target spoke (or first), which is how many times it waited for an answer.
    qint64 round_trips() const;

private:
    class Loop;
    std::unique_ptr<Loop> loop;
};
