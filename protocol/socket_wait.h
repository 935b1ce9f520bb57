// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/server_endpoint.h"

#include <chrono>

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes: the events that happened, 0 on a
// time-out, or -1 with errno set.
short wait_until(int fd, short events, Clock::time_point deadline);
// wait_until() for a step of an exchange with `server`: throws its transport error when the
// deadline passes or the wait fails.
short wait_for_server(const ServerEndpoint& server, int fd, short events,
                      Clock::time_point deadline);

// Why a connection attempt on `fd` failed, once poll() has said that it did.
int connection_error(int fd);
