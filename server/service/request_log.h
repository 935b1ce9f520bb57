// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <chrono>
#include <sys/socket.h>

// Which requests get a line: every one, those that did not end well, or none.
enum class LogLevel
{
    All,
    Failures,
    None,
};

// The server's log on the standard error stream: one line per connection, saying when, from
// where, which action for which user, with what result and how long it took; never a
// password or a message text. Lines collect in memory and go out in one write per turn of
// the event loop.
class RequestLog
{
public:
    // Notes go out at every level.
    explicit RequestLog(LogLevel level, int fd = 2);
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;
    ~RequestLog();

    // `username` is written as a JSON string, so that no name can forge a line; `result` is
    // "ok" or a refusal's text.
    void request(const sockaddr_storage& client, Action action, QStringView username,
                 QByteArrayView result, std::chrono::nanoseconds duration);
    // A line of its own: start, stop, a failure of the storage. Line breaks in `text` (those
    // of a database's error message, say) become spaces.
    void note(QByteArrayView text);
    void flush();

private:
    void begin_line();

    const LogLevel level;
    const int fd;
    QByteArray pending;
};
