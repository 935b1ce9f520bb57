// SPDX-License-Identifier: MIT

#pragma once

#include "server/file_descriptor.h"

#include <QByteArrayView>

#include <csignal>
#include <vector>

// The signals the server takes from a signalfd in its event loop: SIGINT and SIGTERM stop it
// cleanly, SIGHUP makes it re-read its TLS files. They are blocked in every thread.
sigset_t server_signals();

// "SIGINT" or "SIGTERM", for the log.
QByteArrayView stop_signal_name(int signal_number);

// The server's signals as a descriptor that the event loop watches (a signalfd).
class SignalReader
{
public:
    // Throws StartupError when the descriptor cannot be made.
    SignalReader();

    int fd() const { return signal_fd.get(); }
    // The signals that came since the last call, in the order they came.
    std::vector<int> take();

private:
    FileDescriptor signal_fd;
};
