// SPDX-License-Identifier: MIT

#include "server/service/conversation_cursor.h"

#include <QtEndian>

#include <sodium.h>

namespace {

// The first byte, so that a later form of cursor can be told apart.
constexpr char FORM = 1;
// The form, the message id and its time.
constexpr qsizetype BODY_BYTES = 1 + 8 + 8;
// Half of the MAC, which is as much as anyone can guess at.
constexpr qsizetype TAG_BYTES = 16;
constexpr qsizetype CURSOR_BYTES = BODY_BYTES + TAG_BYTES;
constexpr int BASE64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

static_assert(ConversationCursor::TEXT_SIZE == (CURSOR_BYTES * 4 + 2) / 3);

void append_int8(QByteArray& out, qint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof bytes);
}

} // namespace

ConversationCursor::ConversationCursor(QByteArray key)
    : key(std::move(key))
{}

QByteArray ConversationCursor::fresh_key()
{
    QByteArray key(crypto_auth_KEYBYTES, Qt::Uninitialized);
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));
    return key;
}

QByteArray ConversationCursor::write(ConversationCache::Key conversation, Position position) const
{
    QByteArray bytes;
    bytes.reserve(CURSOR_BYTES);
    bytes.append(FORM);
    append_int8(bytes, position.last_id);
    append_int8(bytes, position.last_sent_at_ms);
    bytes.append(tag(conversation, bytes));
    QByteArray text(sodium_base64_ENCODED_LEN(CURSOR_BYTES, BASE64), Qt::Uninitialized);
    sodium_bin2base64(text.data(), static_cast<size_t>(text.size()),
                      reinterpret_cast<const unsigned char*>(bytes.constData()),
                      static_cast<size_t>(bytes.size()), BASE64);
    text.truncate(TEXT_SIZE);
    return text;
}

std::optional<ConversationCursor::Position>
ConversationCursor::read(ConversationCache::Key conversation, QByteArrayView text) const
{
    if (text.size() != TEXT_SIZE)
        return std::nullopt;
    unsigned char bytes[CURSOR_BYTES + 1];
    size_t length = 0;
    if (sodium_base642bin(bytes, sizeof bytes, text.data(), static_cast<size_t>(text.size()),
                          nullptr, &length, nullptr, BASE64) != 0 ||
        length != CURSOR_BYTES || bytes[0] != FORM) {
        return std::nullopt;
    }
    const QByteArrayView body(reinterpret_cast<const char*>(bytes), BODY_BYTES);
    const QByteArray expected = tag(conversation, body);
    if (sodium_memcmp(expected.constData(), bytes + BODY_BYTES, TAG_BYTES) != 0)
        return std::nullopt;
    return Position{qFromBigEndian<qint64>(bytes + 1), qFromBigEndian<qint64>(bytes + 9)};
}

QByteArray ConversationCursor::tag(ConversationCache::Key conversation, QByteArrayView body) const
{
    QByteArray message;
    append_int8(message, conversation.first);
    append_int8(message, conversation.second);
    message.append(body);
    crypto_auth_hmacsha512256_state state;
    crypto_auth_hmacsha512256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()),
                                   static_cast<size_t>(key.size()));
    crypto_auth_hmacsha512256_update(&state,
                                     reinterpret_cast<const unsigned char*>(message.constData()),
                                     static_cast<unsigned long long>(message.size()));
    unsigned char mac[crypto_auth_hmacsha512256_BYTES];
    crypto_auth_hmacsha512256_final(&state, mac);
    return QByteArray(reinterpret_cast<const char*>(mac), TAG_BYTES);
}
