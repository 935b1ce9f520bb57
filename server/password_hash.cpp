// SPDX-License-Identifier: MIT

#include "server/password_hash.h"

#include "common/startup_error.h"

#include <QLatin1StringView>

#include <sodium.h>

#include <stdexcept>

// Makes and checks argon2id password hashes with libsodium, at a cost chosen by name. The name,
// matched case-sensitively, becomes a HashCost, which hash_password() turns into an operations
// limit and a memory limit. The library writes both limits and a random salt into the hash text,
// so verify_password() needs no cost, and hashes made at another cost still verify.
// initialise_sodium() must run before the hashing and checking.
std::optional<HashCost> parse_hash_cost(QStringView name)
{
    if (name == QLatin1StringView("minimum"))
        return HashCost::Minimum;
    if (name == QLatin1StringView("interactive"))
        return HashCost::Interactive;
    if (name == QLatin1StringView("moderate"))
        return HashCost::Moderate;
    if (name == QLatin1StringView("sensitive"))
        return HashCost::Sensitive;
    return std::nullopt;
}

void initialise_sodium()
{
    // A repeated call returns 1, not an error, so only a negative result counts as failure.
    if (sodium_init() < 0)
        throw StartupError("libsodium could not be initialised.");
}

QByteArray hash_password(QByteArrayView password, HashCost cost)
{
    unsigned long long operations = crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
    size_t memory = crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
    switch (cost) {
    case HashCost::Minimum:
        operations = crypto_pwhash_argon2id_OPSLIMIT_MIN;
        memory = crypto_pwhash_argon2id_MEMLIMIT_MIN;
        break;
    case HashCost::Interactive:
        break;
    case HashCost::Moderate:
        operations = crypto_pwhash_argon2id_OPSLIMIT_MODERATE;
        memory = crypto_pwhash_argon2id_MEMLIMIT_MODERATE;
        break;
    case HashCost::Sensitive:
        operations = crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE;
        memory = crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE;
        break;
    }

    char hash[crypto_pwhash_argon2id_STRBYTES];
    if (crypto_pwhash_argon2id_str(hash, password.data(),
                                   static_cast<unsigned long long>(password.size()), operations,
                                   memory) != 0) {
        throw std::runtime_error("Not enough memory to hash a password.");
    }
    // The library ends the text with a zero byte, which sets the length of the copy.
    return QByteArray(hash);
}

bool verify_password(const QByteArray& hash, QByteArrayView password)
{
    // A malformed hash fails like a wrong password: both give false.
    return crypto_pwhash_str_verify(hash.constData(), password.data(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}
