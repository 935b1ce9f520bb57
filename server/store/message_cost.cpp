// SPDX-License-Identifier: MIT

#include "server/store/message_cost.h"

#include "common/json_line.h"
#include "common/utf8.h"

namespace {

// What a record holds beside the usernames and the text, as the fetch replies write it:
// {"sender": , "recipient": , "text": , "timestamp": "2025-01-07 14:03:22 UTC"}, and the ", "
// that separates it from the record before.
constexpr qint64 RECORD_FRAME_BYTES =
    QByteArrayView("{\"sender\": ").size() + QByteArrayView(", \"recipient\": ").size() +
    QByteArrayView(", \"text\": ").size() + QByteArrayView(", \"timestamp\": \"").size() +
    QByteArrayView("2025-01-07 14:03:22 UTC").size() + QByteArrayView("\"}").size() +
    QByteArrayView(", ").size();

} // namespace

MessageCost message_cost(QByteArrayView sender_json, QByteArrayView recipient_json,
                         QByteArrayView text)
{
    QByteArray text_json;
    append_json_string(text_json, decode_utf8(text));
    return {text.size() + MESSAGE_ROW_BYTES,
            RECORD_FRAME_BYTES + sender_json.size() + recipient_json.size() + text_json.size()};
}
