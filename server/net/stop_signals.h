// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

#include <csignal>

// The signals that stop the server cleanly: SIGINT and SIGTERM. They are blocked in every
// thread and taken from a signalfd by the event loop.
sigset_t stop_signals();

// "SIGINT" or "SIGTERM", for the log.
QByteArrayView stop_signal_name(int signal_number);
