// SPDX-License-Identifier: MIT

#include "ui/conversation_text.h"

#include <algorithm>

namespace {

// Shown in place of the name of a message's sender when the record has none.
const QString UNKNOWN_SENDER = QStringLiteral("(unknown)");

} // namespace

QString display_name(const User& user)
{
    return QStringLiteral("%1 (@%2)").arg(user.nickname, user.username);
}

// UTF-16 order differs from code point order only where a surrogate meets a code unit from
// U+E000 up; moving the surrogates above those units mends it.
bool code_point_less(QStringView a, QStringView b)
{
    const auto rank = [](char16_t unit) -> int {
        if (unit >= 0xE000)
            return unit - 0x800;
        if (unit >= 0xD800)
            return unit + 0x2000;
        return unit;
    };
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return rank(a[i].unicode()) < rank(b[i].unicode());
    }
    return a.size() < b.size();
}

QStringList contact_usernames(const UserDirectory& users, const QString& current_username)
{
    QStringList usernames;
    for (auto it = users.cbegin(); it != users.cend(); ++it) {
        if (it.key() != current_username)
            usernames.append(it.key());
    }
    std::sort(usernames.begin(), usernames.end(), code_point_less);
    return usernames;
}

QString member_text(const MessageField& field)
{
    if (field.is_null())
        return {};
    return field.is_text() ? field.text() : field.json();
}

QString sender_name(const MessageField& sender, const UserDirectory& users)
{
    if (sender.is_null())
        return UNKNOWN_SENDER;
    if (sender.is_text()) {
        const auto account = users.constFind(sender.text());
        return account == users.cend() ? sender.text() : account->nickname;
    }
    return member_text(sender);
}

QString history_text(const MessageRecords& messages, const UserDirectory& users)
{
    QStringList parts;
    parts.reserve(3 * messages.size());
    qsizetype length = 0;
    for (const MessageRecord& record : messages) {
        parts << member_text(record.timestamp) << sender_name(record.sender, users)
              << member_text(record.text);
        length += parts[parts.size() - 3].size() + parts[parts.size() - 2].size() +
                  parts.back().size() + 6;
    }
    // Made at its final size: growing a long text step by step would hold two copies at once.
    QString text;
    text.reserve(length);
    for (qsizetype i = 0; i < parts.size(); i += 3) {
        text += u'[';
        text += parts[i];
        text += u"] ";
        text += parts[i + 1];
        text += u": ";
        text += parts[i + 2];
        text += u'\n';
    }
    return text;
}
