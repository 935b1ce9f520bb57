// SPDX-License-Identifier: MIT

#include "server/service/timestamp.h"

namespace {

void append_digits(QByteArray& out, long long value, int width)
{
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, width);
}

// "YYYY-MM-DD", then `separator`, then "hh:mm:ss".
void append_date_time(QByteArray& out, time_t seconds, char separator)
{
    tm parts{};
    gmtime_r(&seconds, &parts);
    append_digits(out, parts.tm_year + 1900LL, 4);
    out.append('-');
    append_digits(out, parts.tm_mon + 1, 2);
    out.append('-');
    append_digits(out, parts.tm_mday, 2);
    out.append(separator);
    append_digits(out, parts.tm_hour, 2);
    out.append(':');
    append_digits(out, parts.tm_min, 2);
    out.append(':');
    append_digits(out, parts.tm_sec, 2);
}

// Rounds towards minus infinity, so that a time before 1970 keeps its second.
long long floor_div(long long value, long long divisor)
{
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

} // namespace

qint64 unix_time_ms()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void append_message_time(QByteArray& out, qint64 unix_ms)
{
    append_date_time(out, static_cast<time_t>(floor_div(unix_ms, 1000)), ' ');
    out.append(" UTC");
}

void append_log_time(QByteArray& out, const timespec& time)
{
    append_date_time(out, time.tv_sec, 'T');
    out.append('.');
    append_digits(out, time.tv_nsec / 1000000, 3);
    out.append('Z');
}
