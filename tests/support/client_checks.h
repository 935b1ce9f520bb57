// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/message_record.h"

#include <QString>
#include <QStringList>

// What a client sees of the chat server that SERVER_HOST and SERVER_PORT point at.

// Whether the server answers a "ping" with these credentials with success.
bool can_log_in(const QString& username, const QString& password);

// The `text` of each record, in order.
QStringList texts_of(const MessageRecords& records);
