// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

// The bytes of one exchange over a connected socket, plain (PlainChannel) or encrypted
// (TlsChannel). Every wait for the server is bounded; every failure throws the transport error
// in one line a user can act on.
class Channel
{
public:
    virtual ~Channel() = default;

    // Sends all of `data`, under one bound.
    virtual void send(QByteArrayView data) = 0;
    // At most `size` bytes; 0 means the server closed. With `wait_first` it may wait before
    // trying, which saves a futile call when no answer can have come yet.
    virtual qsizetype receive(char* buffer, qsizetype size, bool wait_first) = 0;
    // Ends a whole exchange.
    virtual void finish() = 0;
};
