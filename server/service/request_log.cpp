// SPDX-License-Identifier: MIT

#include "server/service/request_log.h"

#include "common/json_line.h"
#include "server/client_address.h"
#include "server/service/timestamp.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Usernames longer than this are cut in the log; the server knows none that long.
constexpr qsizetype LOGGED_USERNAME_LENGTH = 64;

// A connection that went away before it asked anything (a port scan, a load balancer's
// check) is no failure of the server's.
bool is_failure(QByteArrayView result)
{
    return result != "ok" && result != "closed without a request";
}

} // namespace

RequestLog::RequestLog(LogLevel level, int fd)
    : level(level)
    , fd(fd)
{}

RequestLog::~RequestLog()
{
    flush();
}

void RequestLog::request(const sockaddr_storage& client, Action action, QStringView username,
                         QByteArrayView result, std::chrono::nanoseconds duration)
{
    if (level == LogLevel::None || (level == LogLevel::Failures && !is_failure(result)))
        return;
    begin_line();
    pending.append(" client=");
    append_address(pending, client);
    pending.append(" action=").append(action_name(action));
    pending.append(" user=");
    if (username.isNull())
        pending.append('-');
    else
        append_json_string(pending, username.left(LOGGED_USERNAME_LENGTH));
    pending.append(" result=");
    if (result == "ok")
        pending.append(result);
    else
        append_json_string(pending, QString::fromLatin1(result));
    pending.append(" duration_ms=");
    pending.append(
        QByteArray::number(std::chrono::duration<double, std::milli>(duration).count(), 'f', 3));
    pending.append('\n');
}

void RequestLog::note(QByteArrayView text)
{
    begin_line();
    // simplified() also drops the line feed that ends every libpq message.
    pending.append(' ').append(text.toByteArray().simplified()).append('\n');
}

void RequestLog::flush()
{
    qsizetype written = 0;
    while (written < pending.size()) {
        const ssize_t n = ::write(fd, pending.constData() + written,
                                  static_cast<size_t>(pending.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    pending.resize(0);
}

void RequestLog::begin_line()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    append_log_time(pending, now);
}
