// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

// One client, one exchange at a time on a new connection each: the unchanged poll of a
// conversation with its cursor against a ping, alternating so that both see the same machine.
// With a `pause`, each exchange comes that long after the last, as a window's poll comes to a
// server that no other window keeps busy: a server on PostgreSQL spaces the syncs of its change
// feed when polls come faster.
// While it runs, the server's process is bound to the first core and this one to the second,
// so that the client's own cost does not take the server's core; both are let free after.
struct UnchangedPoll
{
    qsizetype poll_bytes = 0;
    qsizetype full_bytes = 0;
    // Medians.
    double poll_us = 0;
    double ping_us = 0;

    // `fetch`, a fetch request line, is made a poll with the cursor of its full reply.
    static UnchangedPoll time(quint16 port, qint64 server_pid, const QByteArray& fetch,
                              const QByteArray& ping, int exchanges,
                              std::chrono::milliseconds pause = {});
};

// The bytes of one response, up to its line feed, as a client receives them; throws
// std::runtime_error when none comes.
QByteArray fetch_once(quint16 port, const QByteArray& request);
// `request`, a fetch, with the member that asks only for what came after `cursor`.
QByteArray fetch_after(QByteArray request, const QByteArray& cursor);
// Binds every thread of process `pid` to `cores` ("0", "0-1") with taskset, on a machine with
// two cores or more.
void pin_to_cores(qint64 pid, const QString& cores);
