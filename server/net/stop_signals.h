// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

#include <csignal>

// The signals the server takes from a signalfd in its event loop: SIGINT and SIGTERM stop it
// cleanly, SIGHUP makes it re-read its TLS files. They are blocked in every thread.
sigset_t server_signals();

// "SIGINT" or "SIGTERM", for the log.
QByteArrayView stop_signal_name(int signal_number);
