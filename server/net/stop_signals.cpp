// SPDX-License-Identifier: MIT

#include "server/net/stop_signals.h"

#include "common/startup_error.h"
#include "common/system_error.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <unistd.h>

// Collects the server's signals as data from a signalfd instead of through handlers. The set built
// here must also be blocked, or a signal takes its usual effect instead of waiting for the
// descriptor.
sigset_t server_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

QByteArrayView stop_signal_name(int signal_number)
{
    return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

SignalReader::SignalReader()
{
    const sigset_t mask = server_signals();
    signal_fd.reset(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signal_fd.is_open())
        throw StartupError("Cannot watch the signals: " + system_error_text(errno).toStdString());
}

std::vector<int> SignalReader::take()
{
    std::vector<int> taken;
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so the read fails once no signal is pending, which ends the
    // loop.
    while (::read(signal_fd.get(), &info, sizeof info) == sizeof info)
        taken.push_back(static_cast<int>(info.ssi_signo));
    return taken;
}
