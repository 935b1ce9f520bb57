// SPDX-License-Identifier: MIT

#include "protocol/fetch_extension.h"

#include "common/json_reader.h"

#include <QJsonObject>

namespace {

// The largest count that a double holds exactly, and so every reader of JSON numbers.
constexpr qint64 MOST_MESSAGES = qint64(1) << 53;

// An empty JSON string still gives a set value; only a value that is not a string, or is
// undefined, gives none.
std::optional<QString> text_of(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// An object whose counts are all unusable gives a set but empty hash, which differs from the unset
// result for a missing object.
std::optional<QHash<QString, qint64>> counts_of(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    QHash<QString, qint64> counts;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // toInteger() falls back to -1 for a fraction, and other kinds get -1 directly, so one
        // range check drops them all: 2.5 becomes -1 and is left out, while 3 is kept.
        const qint64 count = it.value().isDouble() ? it.value().toInteger(-1) : -1;
        if (count >= 0 && count <= MOST_MESSAGES)
            counts.insert(it.key(), count);
    }
    return counts;
}

} // namespace

FetchExtension FetchExtension::read(const QJsonValue& cursor, const QJsonValue& after,
                                    const QJsonValue& activity)
{
    return {text_of(cursor).value_or(QString()), text_of(after), counts_of(activity)};
}

FetchExtension FetchExtension::read_members(const QList<JsonMember>& members)
{
    // An absent member and one that cannot be read both become undefined, which read() treats as
    // not sent.
    const auto value = [&](QLatin1StringView name) {
        const QByteArrayView text = last_json_member(members, name);
        return text.isEmpty() ? QJsonValue(QJsonValue::Undefined)
                              : read_json(text).value_or(QJsonValue(QJsonValue::Undefined));
    };
    return read(value(QLatin1StringView("cursor")), value(QLatin1StringView("after")),
                value(QLatin1StringView("activity")));
}
