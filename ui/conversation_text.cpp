// SPDX-License-Identifier: MIT

#include "ui/conversation_text.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>

namespace {

// What follows a line break inside a message: the lines after it are indented under the
// message's first line, so that only the view itself ever starts a line with MESSAGE_START.
const QString CONTINUATION = QStringLiteral("    ");

constexpr char16_t FIRST_STRONG_ISOLATE = 0x2068;
constexpr char16_t POP_DIRECTIONAL_ISOLATE = 0x2069;

// Everything that ends a line in a text view or in text copied from it, including the two
// characters at which Qt's text document starts a block of its own (its frame marks).
bool is_line_break(char16_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFDD0 ||
           c == 0xFDD1;
}

// The characters that steer the direction of the text around them.
bool is_bidi_control(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// One line of a member, its direction controls held inside an isolate, which they cannot
// reach out of: whatever they do, the rest of the line keeps its order. An unmatched
// terminator in the line would close the isolate early, so one more isolate is opened for
// each; the line's own unclosed isolates and embeddings end with the closing ones.
void append_isolated(QString& out, QStringView line)
{
    if (std::none_of(line.begin(), line.end(),
                     [](QChar c) { return is_bidi_control(c.unicode()); })) {
        out += line;
        return;
    }
    qsizetype open = 0;
    qsizetype unmatched = 0;
    for (const QChar c : line) {
        if (c.unicode() >= 0x2066 && c.unicode() <= 0x2068)
            ++open;
        else if (c.unicode() == POP_DIRECTIONAL_ISOLATE)
            open > 0 ? --open : ++unmatched;
    }
    out += QString(unmatched + 1, QChar(FIRST_STRONG_ISOLATE));
    out += line;
    out += QString(open + 1, QChar(POP_DIRECTIONAL_ISOLATE));
}

// A member as the view shows it: every character kept, a line break followed by the
// continuation indent, and each line's direction controls isolated. No text can make a line
// of the view read as the start of another message.
QString shown(const QString& member)
{
    const auto special = [](QChar c) {
        return is_line_break(c.unicode()) || is_bidi_control(c.unicode());
    };
    if (std::none_of(member.begin(), member.end(), special))
        return member;
    QString out;
    qsizetype start = 0;
    for (qsizetype i = 0; i < member.size(); ++i) {
        if (!is_line_break(member[i].unicode()))
            continue;
        append_isolated(out, QStringView(member).sliced(start, i - start));
        // A carriage return and a line feed make one break.
        const qsizetype length = QStringView(member).sliced(i).startsWith(u"\r\n") ? 2 : 1;
        out += QStringView(member).sliced(i, length);
        out += CONTINUATION;
        i += length - 1;
        start = i + 1;
    }
    append_isolated(out, QStringView(member).sliced(start));
    return out;
}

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
        return QCoreApplication::translate("ConversationText", "(unknown)");
    if (sender.is_text()) {
        const auto account = users.constFind(sender.text());
        return account == users.cend() ? sender.text() : account->nickname;
    }
    return member_text(sender);
}

void append_history_line(QString& text, const MessageRecord& record, const UserDirectory& users)
{
    text += MESSAGE_START;
    text += shown(member_text(record.timestamp));
    text += u"] ";
    text += shown(sender_name(record.sender, users));
    text += u": ";
    text += shown(member_text(record.text));
    text += u'\n';
}

QString history_text(const MessageRecords& messages, const UserDirectory& users)
{
    QString text;
    for (const MessageRecord& record : messages)
        append_history_line(text, record, users);
    return text;
}

QList<TextSpan> find_links(QStringView text)
{
    // Every scheme the view opens, and no other: a link starts where a word does, and ends at
    // a blank, a break, or a direction or other format control (the isolates the view adds
    // among them), which would open as part of the address while it does not show.
    static const QRegularExpression LINK(
        QStringLiteral("(?<![\\w.+-])(?:https?://|mailto:)"
                       "[^\\s<>\"\\x{2028}\\x{2029}\\x{FDD0}\\x{FDD1}\\p{Cf}]+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QList<TextSpan> links;
    QRegularExpressionMatchIterator it = LINK.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        qsizetype length = match.capturedLength();
        // What ends a sentence or closes a bracket around the link is not part of it.
        while (length > 0 &&
               QStringView(u".,;:!?)]}'").contains(text[match.capturedStart() + length - 1]))
            --length;
        // The scheme alone is no link.
        const QStringView found = match.capturedView();
        qsizetype scheme = found.indexOf(u':') + 1;
        if (found.sliced(scheme).startsWith(u"//"))
            scheme += 2;
        if (length <= scheme)
            continue;
        // Right-to-left letters reorder what shows of an address around them: its shown form
        // would differ from what opens, so it is no link.
        const QList<uint> code_points = text.sliced(match.capturedStart(), length).toUcs4();
        if (std::any_of(code_points.cbegin(), code_points.cend(), [](uint c) {
                return QChar::direction(c) == QChar::DirR || QChar::direction(c) == QChar::DirAL;
            }))
            continue;
        links.append({match.capturedStart(), length});
    }
    return links;
}

QList<TextSpan> find_emoji(QStringView text)
{
    // After Unicode's emoji sequences (UTS #51), with the properties of PCRE2's tables.
    static const QRegularExpression EMOJI(
        QStringLiteral("\\p{Regional_Indicator}{2}"
                       "|(?:\\p{Emoji_Presentation}(?!\\x{FE0E})|\\p{Emoji}\\x{FE0F}\\x{20E3}?|[0-"
                       "9#*]\\x{20E3})"
                       "\\p{Emoji_Modifier}?\\x{FE0F}?(?:[\\x{E0020}-\\x{E007E}]+\\x{E007F})?"
                       "(?:\\x{200D}(?:\\p{Extended_Pictographic}|\\p{Emoji})\\p{Emoji_Modifier}?"
                       "\\x{FE0F}?)*"),
        QRegularExpression::UseUnicodePropertiesOption);
    QList<TextSpan> emoji;
    QRegularExpressionMatchIterator it = EMOJI.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        emoji.append({match.capturedStart(), match.capturedLength()});
    }
    return emoji;
}

bool has_long_word(QStringView text)
{
    constexpr qsizetype LONGEST_WORD = 1000;
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > LONGEST_WORD)
            return true;
    }
    return false;
}
