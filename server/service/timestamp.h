// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <ctime>

// Milliseconds since the Unix epoch, from the system's UTC clock.
qint64 unix_time_ms();

// A message's time as its records show it: "2025-01-07 14:03:22 UTC".
void append_message_time(QByteArray& out, qint64 unix_ms);

// A log line's time, to the millisecond: "2025-01-07T14:03:22.123Z".
void append_log_time(QByteArray& out, const timespec& time);
