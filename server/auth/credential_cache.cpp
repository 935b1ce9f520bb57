// SPDX-License-Identifier: MIT

#include "server/auth/credential_cache.h"

// Keeps one keyed digest per account, so that a password already verified can be recognised
// cheaply. A caller makes a digest() of the name and password, asks holds(), and after a
// successful slow check hands the same digest to remember(). Digests compare only within one
// object, since each draws its own random key here.
CredentialCache::CredentialCache()
{
    randombytes_buf(key.data(), key.size());
}

CredentialCache::~CredentialCache()
{
    sodium_memzero(key.data(), key.size());
}

CredentialCache::Digest CredentialCache::digest(QByteArrayView username,
                                                QByteArrayView password) const
{
    // The username's length goes first, so that no two pairs make the same input.
    const quint64 username_length = static_cast<quint64>(username.size());
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), crypto_generichash_BYTES);
    // Without the length, "ab" with "c" and "a" with "bc" would both feed in "abc".
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&username_length),
                              sizeof username_length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(username.data()),
                              static_cast<unsigned long long>(username.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<unsigned long long>(password.size()));
    Digest result;
    crypto_generichash_final(&state, result.data(), result.size());
    return result;
}

bool CredentialCache::holds(qint64 account_id, const Digest& digest) const
{
    const auto it = verified.constFind(account_id);
    return it != verified.cend() && sodium_memcmp(it->data(), digest.data(), digest.size()) == 0;
}

void CredentialCache::remember(qint64 account_id, const Digest& digest)
{
    // Replaces the account's earlier digest. Nothing expires here: an entry holds until it is
    // replaced or forgotten.
    verified.insert(account_id, digest);
}

void CredentialCache::forget(qint64 account_id)
{
    verified.remove(account_id);
}
