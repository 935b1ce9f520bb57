// SPDX-License-Identifier: MIT

// Feeds arbitrary bytes to the response handling of a fetch: every input must end in a
// message list or a ChatClientError, never a crash or a sanitizer report. Both readers, the
// fast one and the exact one, must give the same outcome on every input, and both must take
// exactly the lines that the JSON grammar takes, as a third, independent reader judges it.
#include "common/json_line.h"
#include "common/json_reader.h"
#include "protocol/chat_client_error.h"
#include "protocol/fetch_response.h"
#include "protocol/message_record.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

bool same_field(const MessageField& a, const MessageField& b)
{
    return a.is_absent() == b.is_absent() && a.is_text() == b.is_text() && a.text() == b.text() &&
           a.json() == b.json();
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
        if (!same_field(x[i].sender, y[i].sender) || !same_field(x[i].recipient, y[i].recipient) ||
            !same_field(x[i].text, y[i].text) || !same_field(x[i].timestamp, y[i].timestamp))
            return false;
    }
    return true;
}

// An upper bound of how deep `line` nests: brackets inside strings count too.
int nesting_depth(QByteArrayView line)
{
    int depth = 0;
    int deepest = 0;
    for (const char c : line) {
        if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

// Whether `line` is JSON as nlohmann's reader judges it, when it can. It takes a NUL byte for
// the end of the text; raw, a NUL is never JSON.
std::optional<bool> judge_grammar(QByteArrayView line)
{
    if (line.startsWith("\xEF\xBB\xBF") || line.contains('\0'))
        return false;
    try {
        (void)nlohmann::json::parse(std::string_view(line.data(), std::size_t(line.size())));
        return true;
    } catch (const nlohmann::json::parse_error&) {
        return false;
    } catch (const nlohmann::json::out_of_range&) {
        return std::nullopt;
    }
}

const QString INVALID_JSON = QStringLiteral("The chat server returned invalid JSON.");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView received(reinterpret_cast<const char*>(data), qsizetype(size));
    const Outcome exact = outcome_of([&] { return read_message_records(received); });
    const Outcome fast = outcome_of([&] { return parse_fetch_response(received); });
    if (!same_outcome(exact, fast))
        std::abort();

    // The grammar as a third reader judges it: both readers call a line invalid JSON exactly
    // when it is not JSON. nlohmann's reader, like ours, refuses unpaired surrogate escapes;
    // unlike ours it skips a leading byte order mark (which RFC 8259 leaves open; U+FEFF is no
    // blank here), has no bound on nesting, and stops at a number beyond the range of a double
    // without judging the rest: there it has no say.
    const QByteArrayView line = json_line_text(received);
    if (line.isEmpty() || !line.isValidUtf8() || nesting_depth(line) > 1024)
        return 0;
    const std::optional<bool> grammatical = judge_grammar(line);
    if (!grammatical)
        return 0;
    const bool called_invalid =
        std::holds_alternative<QString>(exact) && std::get<QString>(exact) == INVALID_JSON;
    if (*grammatical == called_invalid || *grammatical != read_json(line).has_value())
        std::abort();
    return 0;
}
