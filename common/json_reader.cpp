// SPDX-License-Identifier: MIT

#include "common/json_reader.h"

#include "common/json_line.h"
#include "common/utf8.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>

#include <charconv>
#include <limits>

namespace {

constexpr int MAX_DEPTH = 1024;

// Exponents are held within this bound; beyond it a number is no longer anything a program
// could compute with, and two such numbers differ only in how far out they lie.
constexpr qint64 MAX_EXPONENT = 1'000'000'000'000'000;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A number as its exact decimal value: `digits` × 10^`exponent`, with no leading or trailing
// zeros in `digits` (empty for zero).
struct Decimal
{
    bool negative = false;
    QByteArray digits;
    qint64 exponent = 0;

    // Where the decimal point falls counted from the first digit: 1 for 1.5, 0 for 0.5.
    qint64 point() const { return digits.size() + exponent; }
};

// The canonical text of a number: plain decimal for up to 21 integer digits and up to six
// zeros after the point, digits and an exponent otherwise.
QByteArray canonical_text(const Decimal& number)
{
    if (number.digits.isEmpty())
        return "0";
    QByteArray out = number.negative ? "-" : "";
    const qint64 size = number.digits.size();
    const qint64 point = number.point();
    if (size <= point && point <= 21) {
        out += number.digits + QByteArray(point - size, '0');
    } else if (0 < point && point <= 21) {
        out += number.digits.first(point) + '.' + number.digits.sliced(point);
    } else if (-6 < point && point <= 0) {
        out += "0." + QByteArray(-point, '0') + number.digits;
    } else {
        out += number.digits.first(1);
        if (size > 1)
            out += '.' + number.digits.sliced(1);
        out += 'e' + QByteArray::number(point - 1);
    }
    return out;
}

// Reads JSON text from a cursor, either building values or only checking them (with a null
// `out`). The text has been checked to be UTF-8 as a whole, so any run of bytes between two
// ASCII characters is whole characters.
class Reader
{
public:
    explicit Reader(QByteArrayView text)
        : text(text)
    {}

    // The text holds exactly the one value that `read` reads, with blanks around it.
    template <typename Read> bool whole(Read read)
    {
        if (!text.isValidUtf8())
            return false;
        skip_blanks();
        if (!read())
            return false;
        skip_blanks();
        return at == text.size();
    }

    bool value(QJsonValue* out, int depth = 0)
    {
        switch (peek()) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            QString string;
            if (!this->string(out ? &string : nullptr))
                return false;
            if (out)
                *out = string;
            return true;
        }
        case 't':
            return literal("true", out, true);
        case 'f':
            return literal("false", out, false);
        case 'n':
            return literal("null", out, QJsonValue::Null);
        default:
            return number(out);
        }
    }

    bool members(QList<JsonMember>& out)
    {
        return elements_between('{', '}', [&] {
            JsonMember member;
            if (!member_name(&member.key))
                return false;
            const qsizetype start = at;
            if (!value(nullptr, 1))
                return false;
            member.value = text.sliced(start, at - start);
            out.append(std::move(member));
            return true;
        });
    }

    bool elements(QList<QByteArrayView>& out)
    {
        return elements_between('[', ']', [&] {
            const qsizetype start = at;
            if (!value(nullptr, 1))
                return false;
            out.append(text.sliced(start, at - start));
            return true;
        });
    }

    bool canonical(QByteArray& out, int depth = 0)
    {
        switch (peek()) {
        case '{': {
            if (depth + 1 > MAX_DEPTH)
                return false;
            // QMap keeps the members sorted, and insert() lets the last of a name count.
            QMap<QString, QByteArray> members;
            const bool read = elements_between('{', '}', [&] {
                QString key;
                QByteArray member;
                if (!member_name(&key) || !canonical(member, depth + 1))
                    return false;
                members.insert(key, member);
                return true;
            });
            if (!read)
                return false;
            out += '{';
            for (auto it = members.cbegin(); it != members.cend(); ++it) {
                if (it != members.cbegin())
                    out += ", ";
                append_json_string(out, it.key());
                out += ": " + it.value();
            }
            out += '}';
            return true;
        }
        case '[': {
            if (depth + 1 > MAX_DEPTH)
                return false;
            out += '[';
            bool first = true;
            const bool read = elements_between('[', ']', [&] {
                if (!first)
                    out += ", ";
                first = false;
                return canonical(out, depth + 1);
            });
            out += ']';
            return read;
        }
        case '"': {
            QString string;
            if (!this->string(&string))
                return false;
            append_json_string(out, string);
            return true;
        }
        case 't':
        case 'f':
        case 'n': {
            const qsizetype start = at;
            if (!value(nullptr, depth))
                return false;
            out += text.sliced(start, at - start);
            return true;
        }
        default: {
            Decimal number;
            if (!decimal(&number))
                return false;
            out += canonical_text(number);
            return true;
        }
        }
    }

private:
    char peek() const { return at < text.size() ? text[at] : '\0'; }

    void skip_blanks()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }

    bool literal(QByteArrayView word, QJsonValue* out, const QJsonValue& meaning)
    {
        if (!text.sliced(at).startsWith(word))
            return false;
        at += word.size();
        if (out)
            *out = meaning;
        return true;
    }

    // Reads `open`, then elements separated by commas, then `close`; `element` reads one.
    template <typename Element> bool elements_between(char open, char close, Element element)
    {
        if (peek() != open)
            return false;
        ++at;
        skip_blanks();
        if (peek() == close) {
            ++at;
            return true;
        }
        for (;;) {
            skip_blanks();
            if (!element())
                return false;
            skip_blanks();
            if (peek() == close) {
                ++at;
                return true;
            }
            if (peek() != ',')
                return false;
            ++at;
        }
    }

    // A member's name and the colon after it, leaving the cursor at its value.
    bool member_name(QString* name)
    {
        if (peek() != '"' || !string(name))
            return false;
        skip_blanks();
        if (peek() != ':')
            return false;
        ++at;
        skip_blanks();
        return true;
    }

    bool object(QJsonValue* out, int depth)
    {
        if (depth > MAX_DEPTH)
            return false;
        QJsonObject object;
        const bool read = elements_between('{', '}', [&] {
            QString key;
            QJsonValue member;
            if (!member_name(out ? &key : nullptr) || !value(out ? &member : nullptr, depth))
                return false;
            // insert() replaces, so the last of two members with one name counts.
            if (out)
                object.insert(key, member);
            return true;
        });
        if (read && out)
            *out = object;
        return read;
    }

    bool array(QJsonValue* out, int depth)
    {
        if (depth > MAX_DEPTH)
            return false;
        QJsonArray array;
        const bool read = elements_between('[', ']', [&] {
            QJsonValue element;
            if (!value(out ? &element : nullptr, depth))
                return false;
            if (out)
                array.append(element);
            return true;
        });
        if (read && out)
            *out = array;
        return read;
    }

    bool hex_unit(char16_t* unit)
    {
        if (text.size() - at < 4)
            return false;
        const char* begin = text.data() + at;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(begin, begin + 4, value, 16);
        if (error != std::errc() || end != begin + 4)
            return false;
        at += 4;
        *unit = char16_t(value);
        return true;
    }

    bool escape(QString* out)
    {
        const char c = peek();
        ++at;
        char16_t unit = 0;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            unit = char16_t(c);
            break;
        case 'b':
            unit = u'\b';
            break;
        case 'f':
            unit = u'\f';
            break;
        case 'n':
            unit = u'\n';
            break;
        case 'r':
            unit = u'\r';
            break;
        case 't':
            unit = u'\t';
            break;
        case 'u': {
            if (!hex_unit(&unit))
                return false;
            if (QChar::isLowSurrogate(unit))
                return false;
            if (QChar::isHighSurrogate(unit)) {
                char16_t low = 0;
                if (!text.sliced(at).startsWith("\\u"))
                    return false;
                at += 2;
                if (!hex_unit(&low) || !QChar::isLowSurrogate(low))
                    return false;
                if (out)
                    out->append(QChar(unit));
                unit = low;
            }
            break;
        }
        default:
            return false;
        }
        if (out)
            out->append(QChar(unit));
        return true;
    }

    bool string(QString* out)
    {
        ++at; // the opening quotation mark
        for (;;) {
            const qsizetype start = at;
            while (at < text.size()) {
                const auto byte = static_cast<unsigned char>(text[at]);
                if (byte == '"' || byte == '\\' || byte < 0x20)
                    break;
                ++at;
            }
            if (out && at > start)
                out->append(decode_utf8(text.sliced(start, at - start)));
            if (at == text.size() || static_cast<unsigned char>(text[at]) < 0x20)
                return false;
            if (text[at] == '"') {
                ++at;
                return true;
            }
            ++at; // the reverse solidus
            if (!escape(out))
                return false;
        }
    }

    qsizetype digits_from(qsizetype i) const
    {
        qsizetype end = i;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        return end - i;
    }

    // Checks the grammar of the number at the cursor, moves past it and tells its parts.
    bool scan_number(QByteArrayView* integer, QByteArrayView* fraction, QByteArrayView* exponent)
    {
        qsizetype i = at;
        if (i < text.size() && text[i] == '-')
            ++i;
        const qsizetype integer_digits = digits_from(i);
        if (integer_digits == 0 || (integer_digits > 1 && text[i] == '0'))
            return false;
        *integer = text.sliced(i, integer_digits);
        i += integer_digits;
        if (i < text.size() && text[i] == '.') {
            const qsizetype n = digits_from(i + 1);
            if (n == 0)
                return false;
            *fraction = text.sliced(i + 1, n);
            i += 1 + n;
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            const qsizetype sign =
                i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-');
            const qsizetype n = digits_from(i + 1 + sign);
            if (n == 0)
                return false;
            *exponent = text.sliced(i + 1, sign + n);
            i += 1 + sign + n;
        }
        at = i;
        return true;
    }

    bool decimal(Decimal* out)
    {
        const bool negative = peek() == '-';
        QByteArrayView integer, fraction, exponent;
        if (!scan_number(&integer, &fraction, &exponent))
            return false;

        qint64 power = 0;
        const bool exponent_negative = exponent.startsWith('-');
        if (!exponent.isEmpty() && (exponent[0] == '-' || exponent[0] == '+'))
            exponent = exponent.sliced(1);
        for (const char c : exponent)
            power = qMin(power * 10 + (c - '0'), MAX_EXPONENT);
        if (exponent_negative)
            power = -power;

        QByteArray digits = integer.toByteArray();
        digits.append(fraction);
        power -= fraction.size();
        qsizetype first = 0;
        while (first < digits.size() && digits[first] == '0')
            ++first;
        digits.remove(0, first);
        while (!digits.isEmpty() && digits.back() == '0') {
            digits.chop(1);
            ++power;
        }
        out->negative = negative && !digits.isEmpty();
        out->exponent = digits.isEmpty() ? 0 : power;
        out->digits = std::move(digits);
        return true;
    }

    bool number(QJsonValue* out)
    {
        const qsizetype start = at;
        QByteArrayView integer, fraction, exponent;
        if (!scan_number(&integer, &fraction, &exponent))
            return false;
        if (!out)
            return true;

        const char* begin = text.data() + start;
        const char* end = text.data() + at;
        if (fraction.isEmpty() && exponent.isEmpty()) {
            qint64 whole = 0;
            if (std::from_chars(begin, end, whole).ec == std::errc()) {
                *out = whole;
                return true;
            }
        }
        double value = 0;
        if (std::from_chars(begin, end, value).ec == std::errc::result_out_of_range) {
            // Too large or too small for a double; which one the decimal value tells.
            at = start;
            Decimal decimal;
            this->decimal(&decimal);
            const double limit = decimal.point() > 0 ? std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::denorm_min();
            value = decimal.negative ? -limit : limit;
        }
        *out = value;
        return true;
    }

    QByteArrayView text;
    qsizetype at = 0;
};

} // namespace

std::optional<QJsonValue> read_json(QByteArrayView text)
{
    Reader reader(text);
    QJsonValue value;
    if (!reader.whole([&] { return reader.value(&value); }))
        return std::nullopt;
    return value;
}

std::optional<QList<JsonMember>> read_json_members(QByteArrayView text)
{
    Reader reader(text);
    QList<JsonMember> members;
    if (!reader.whole([&] { return reader.members(members); }))
        return std::nullopt;
    return members;
}

QByteArrayView last_json_member(const QList<JsonMember>& members, QLatin1StringView name)
{
    for (auto it = members.crbegin(); it != members.crend(); ++it) {
        if (it->key == name)
            return it->value;
    }
    return {};
}

std::optional<QList<QByteArrayView>> read_json_elements(QByteArrayView text)
{
    Reader reader(text);
    QList<QByteArrayView> elements;
    if (!reader.whole([&] { return reader.elements(elements); }))
        return std::nullopt;
    return elements;
}

std::optional<QByteArray> canonical_json(QByteArrayView text)
{
    Reader reader(text);
    QByteArray canonical;
    if (!reader.whole([&] { return reader.canonical(canonical); }))
        return std::nullopt;
    return canonical;
}
