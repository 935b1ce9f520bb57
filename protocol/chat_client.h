// SPDX-License-Identifier: MIT

#pragma once

#include "common/json_line.h"
#include "protocol/fetch_response.h"
#include "protocol/message_record.h"
#include "protocol/server_endpoint.h"

#include <QJsonObject>
#include <QString>

#include <chrono>

// Responses that grow past this without a line feed end the exchange, so that a faulty
// server cannot exhaust the client's memory.
inline constexpr qsizetype MAX_RESPONSE_BYTES = 64 * 1024 * 1024;
// Bound on connecting, on sending a request and on each receive.
inline constexpr std::chrono::milliseconds SOCKET_TIMEOUT{5000};

// One exchange with the chat server at `server` on a fresh connection: sends the request line,
// reads the response line, closes. `timeout` bounds each connection attempt, the sending of
// the request and each receive. Throws ChatClientError.
QJsonObject send_request(const ServerEndpoint& server, const Payload& payload,
                         std::chrono::milliseconds timeout = SOCKET_TIMEOUT);

void ping_server(const ServerEndpoint& server, const QString& username, const QString& password);

// The conversation between `username` and `peer` in display order; empty when the response
// has no `messages`.
MessageRecords fetch_messages(const ServerEndpoint& server, const QString& username,
                              const QString& password, const QString& peer);

// fetch_messages() for a caller that polls, reading as read_fetch_response() does: the messages
// go to `take` one by one, and a response identical to that of `previous` is recognised by its
// bytes and not read again. A non-empty `after`, the cursor of the last reply for this peer,
// goes out as one member more at the end of the request, asking murmelo-server for only the
// messages since (docs/protocol.md); without it the request is the plain protocol's.
Conversation fetch_conversation(const ServerEndpoint& server, const QString& username,
                                const QString& password, const QString& peer,
                                const Conversation& previous, const MessageSink& take = {},
                                const QString& after = {});

// Sends `text` as it is; callers trim it first. A non-empty `key` goes out as one member more
// at the end, for a server that has shown it stores a message at most once per key; without
// it the request is the plain protocol's.
void post_message(const ServerEndpoint& server, const QString& username, const QString& password,
                  const QString& recipient, const QString& text, const QString& key = {});

// A fresh key for post_message(): 32 lowercase hexadecimal digits from the system's source of
// randomness.
QString new_send_key();
