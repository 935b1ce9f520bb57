// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>

// A bare TCP connection to a loopback port, for tests that send what no well-behaved client
// would: partial lines, bytes that are not UTF-8, nothing at all. Every receive is bounded by
// `timeout`; closed when it goes out of scope. `source` picks the loopback address it comes
// from (127.0.0.2, 127.0.0.3...: every 127.x.y.z is this machine), so that a test can play
// several clients.
class RawConnection
{
public:
    explicit RawConnection(quint16 port,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10),
                           int receive_buffer_bytes = 0, const char* source = nullptr);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(QByteArrayView bytes);
    // Shuts down the sending direction: the server sees the end of the request.
    void close_sending();
    // Everything until the server closes (or the time-out or a reset ends it).
    QByteArray receive_all();
    // At most `limit` bytes, whatever one receive brings; empty at the end.
    QByteArray receive_some(qsizetype limit);
    // The socket, to wait on with poll().
    int descriptor() const { return fd; }
    // Whether the last receive ended because the server closed the connection normally.
    bool closed_by_server() const { return closed; }

    // Connects, sends `bytes`, optionally closes the sending side, and receives all.
    static QByteArray exchange(quint16 port, QByteArrayView bytes, bool close_sending = false,
                               const char* source = nullptr);

private:
    int fd = -1;
    bool closed = false;
};
