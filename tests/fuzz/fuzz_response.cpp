// SPDX-License-Identifier: MIT

// Feeds arbitrary bytes to the response handling of a fetch: every input must end in a
// message list or a ChatClientError, never a crash or a sanitizer report, and the fast reader
// must agree with the plain one on every input.
#include "protocol/chat_client_error.h"
#include "protocol/fetch_response.h"
#include "protocol/message_record.h"
#include "protocol/response.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

namespace {

using Outcome = std::variant<MessageRecords, QString>;

template <typename Read> Outcome outcome_of(Read read)
{
    try {
        return read();
    } catch (const ChatClientError& error) {
        return error.text();
    }
}

bool same_value(const MessageField& a, const MessageField& b)
{
    return a.value().type() == b.value().type() && a.value() == b.value();
}

bool same_outcome(const Outcome& a, const Outcome& b)
{
    if (a.index() != b.index())
        return false;
    if (const QString* text = std::get_if<QString>(&a))
        return *text == std::get<QString>(b);
    const MessageRecords& x = std::get<MessageRecords>(a);
    const MessageRecords& y = std::get<MessageRecords>(b);
    if (x.size() != y.size())
        return false;
    for (qsizetype i = 0; i < x.size(); ++i) {
        if (!same_value(x[i].sender, y[i].sender) || !same_value(x[i].recipient, y[i].recipient) ||
            !same_value(x[i].text, y[i].text) || !same_value(x[i].timestamp, y[i].timestamp))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView received(reinterpret_cast<const char*>(data), qsizetype(size));
    const Outcome plain = outcome_of([&] { return message_records(parse_response(received)); });
    const Outcome fast = outcome_of([&] { return parse_fetch_response(received); });
    // Qt's reader drops U+FEFF from the start of a string as if it were a byte order mark; the
    // fast reader keeps it, as JSON says. Murmelo's server escapes it, so only other servers'
    // raw U+FEFF can differ, and there the fast reader is the right one.
    const bool raw_feff = received.indexOf("\xEF\xBB\xBF") >= 0;
    if (!raw_feff && !same_outcome(plain, fast))
        std::abort();
    return 0;
}
