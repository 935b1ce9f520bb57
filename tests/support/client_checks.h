// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/message_record.h"

#include <QString>
#include <QStringList>

#include <functional>

// What a client sees of the chat server that SERVER_HOST and SERVER_PORT point at.

// Whether the server answers a "ping" with these credentials with success.
bool can_log_in(const QString& username, const QString& password);

// The `text` of each record, in order.
QStringList texts_of(const MessageRecords& records);

// The text of the ChatClientError that `exchange` throws; empty when it throws none.
QString failure_of(const std::function<void()>& exchange);
