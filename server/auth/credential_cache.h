// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QHash>

#include <sodium.h>

#include <array>

// Remembers, per account, the password that last passed the slow hash check, so that the
// next request with it costs one keyed hash instead of an argon2id check. What is kept is a
// BLAKE2b digest keyed with a random key that lives only in this process: it is not the
// password, and it is worthless to anyone who reads it without the key.
class CredentialCache
{
public:
    using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

    CredentialCache();
    ~CredentialCache();
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    Digest digest(QByteArrayView username, QByteArrayView password) const;

    // Whether `digest` is the one remembered for `account_id`, compared in constant time.
    bool holds(qint64 account_id, const Digest& digest) const;
    void remember(qint64 account_id, const Digest& digest);
    void forget(qint64 account_id);

private:
    std::array<unsigned char, crypto_generichash_KEYBYTES> key;
    QHash<qint64, Digest> verified;
};
