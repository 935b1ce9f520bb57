// Feeds arbitrary bytes to the response handling of a fetch: every input must end in a
// message list or a ChatClientError, never a crash or a sanitizer report.
#include "chat_client_error.h"
#include "message_record.h"
#include "response.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const MessageRecords records = message_records(
            parse_response(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size))));
        for (const MessageRecord& record : records)
            (void)(record.sender == record.text);
    } catch (const ChatClientError&) {
    }
    return 0;
}
