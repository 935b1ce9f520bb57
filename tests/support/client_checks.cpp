// SPDX-License-Identifier: MIT

#include "tests/support/client_checks.h"

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"

// Turns the outcome of a client exchange or a list of records into a plain value that a test can
// compare. Only ChatClientError is caught and becomes false or its text; another kind of exception
// still reaches the caller.
bool can_log_in(const QString& username, const QString& password)
{
    try {
        ping_server(server_endpoint(), username, password);
        return true;
    } catch (const ChatClientError&) {
        return false;
    }
}

QStringList texts_of(const MessageRecords& records)
{
    QStringList texts;
    for (const MessageRecord& record : records)
        texts << record.text.text();
    return texts;
}

QString failure_of(const std::function<void()>& exchange)
{
    try {
        exchange();
    } catch (const ChatClientError& error) {
        return error.text();
    }
    return QString();
}
