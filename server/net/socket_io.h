// SPDX-License-Identifier: MIT

#pragma once

#include "server/net/transport.h"

#include <QByteArrayView>

// The plain receive and send on a non-blocking socket, as every transport does them before
// (or without) any encryption: a signal's interruption is tried again, a receive of nothing is
// the client's end of sending.
namespace socket_io {

// Takes (or with MSG_PEEK, looks at) up to `size` bytes.
Transport::Result receive(int socket, char* into, qsizetype size, int flags = 0);
// Writes what fits of `bytes`.
Transport::Result send(int socket, QByteArrayView bytes);

} // namespace socket_io
