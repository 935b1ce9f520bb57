#pragma once

#include "message_record.h"

#include <QByteArrayView>

// The messages of the bytes received for a fetch: the same result, error texts included, as
// message_records(parse_response(received)), several times faster on long conversations.
MessageRecords parse_fetch_response(QByteArrayView received);
