// SPDX-License-Identifier: MIT

#include "common/password_hash.h"

#include "common/startup_error.h"

#include <QLatin1StringView>
#include <QList>

#include <sodium.h>

#include <stdexcept>
#include <vector>

// Turns named cost levels into libsodium's argon2id limits, and makes, checks and measures
// password hashes with them. The hash text carries its own parameters, so checking a password
// needs no cost, while making a hash or asking for a rehash takes its limits from one shared
// table. Work is counted in the same unit for a stored hash and for a cost level, so the two can
// be compared. Sodium must be initialised before the other calls. Names match exactly, case
// included; others give nothing.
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
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure and repeated calls do no harm.
    if (sodium_init() < 0)
        throw StartupError("libsodium could not be initialised.");
}

namespace {

struct Limits
{
    // These defaults are the interactive limits, which limits_of() returns as an empty
    // initialiser. Memory is in bytes here, but in KiB in the hash text.
    unsigned long long operations = crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
    size_t memory = crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
};

Limits limits_of(HashCost cost)
{
    switch (cost) {
    case HashCost::Minimum:
        return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
    case HashCost::Interactive:
        break;
    case HashCost::Moderate:
        return {crypto_pwhash_argon2id_OPSLIMIT_MODERATE, crypto_pwhash_argon2id_MEMLIMIT_MODERATE};
    case HashCost::Sensitive:
        return {crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE,
                crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE};
    }
    return {};
}

} // namespace

QByteArray hash_password(QByteArrayView password, HashCost cost)
{
    const Limits limits = limits_of(cost);
    char hash[crypto_pwhash_argon2id_STRBYTES];
    if (crypto_pwhash_argon2id_str(hash, password.data(),
                                   static_cast<unsigned long long>(password.size()),
                                   limits.operations, limits.memory) != 0) {
        // libsodium reports failure without a cause; running out of memory is the usual one.
        throw std::runtime_error("Not enough memory to hash a password.");
    }
    // The text ends at its first zero byte, so the unused rest of the array is left out.
    return QByteArray(hash);
}

bool hash_needs_rehash(const QByteArray& hash, HashCost cost)
{
    const Limits limits = limits_of(cost);
    // Both 1 (other parameters) and -1 (unreadable hash) count as a need to rehash.
    return crypto_pwhash_argon2id_str_needs_rehash(hash.constData(), limits.operations,
                                                   limits.memory) != 0;
}

std::optional<qint64> argon2id_work(const QByteArray& hash)
{
    // $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>
    const QList<QByteArray> fields = hash.split('$');
    // The text begins with '$', so the split puts an empty field first and the parameters at index
    // 3.
    if (fields.size() != 6 || !fields[0].isEmpty() || fields[1] != "argon2id")
        return std::nullopt;
    const QList<QByteArray> parameters = fields[3].split(',');
    if (parameters.size() != 3 || !parameters[0].startsWith("m=") ||
        !parameters[1].startsWith("t=") || !parameters[2].startsWith("p=")) {
        return std::nullopt;
    }
    bool memory_read = false;
    bool passes_read = false;
    const qint64 kibibytes = parameters[0].mid(2).toLongLong(&memory_read);
    const qint64 passes = parameters[1].mid(2).toLongLong(&passes_read);
    // Far beyond any real hash, and small enough that the product cannot overflow.
    const qint64 most = (qint64(1) << 31) - 1;
    // toLongLong() clears its flag for text such as "t=x"; zero and negative numbers parse, so
    // they are refused separately.
    if (!memory_read || !passes_read || kibibytes <= 0 || passes <= 0 || kibibytes > most ||
        passes > most) {
        return std::nullopt;
    }
    // The work of argon2 grows with both the memory it fills and the passes over it.
    return kibibytes * passes;
}

qint64 work_of(HashCost cost)
{
    const Limits limits = limits_of(cost);
    // Bytes become KiB to match argon2id_work(): the interactive 67108864 bytes and 2 passes give
    // 65536 * 2 = 131072.
    return qint64(limits.memory / 1024) * qint64(limits.operations);
}

bool verify_password(const QByteArray& hash, QByteArrayView password)
{
    return crypto_pwhash_str_verify(hash.constData(), password.data(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}

QByteArray make_decoy_hash(HashCost cost)
{
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    // This runs a full hash at the given cost, and the secret is not kept after it.
    return hash_password(QByteArrayView(reinterpret_cast<const char*>(secret), sizeof secret),
                         cost);
}

std::optional<QByteArray> make_decoy_like(const QByteArray& hash)
{
    // Passing this check guarantees the six fields, so indexes 2 and 3 below exist.
    if (!argon2id_work(hash))
        return std::nullopt;
    // $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>, salt and hash in unpadded
    // base64, as libsodium writes them.
    const QList<QByteArray> fields = hash.split('$');
    const auto random_base64 = [](size_t bytes) {
        std::vector<unsigned char> random(bytes);
        randombytes_buf(random.data(), bytes);
        const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        // The encoded length includes the closing zero, where the QByteArray made below stops.
        std::vector<char> text(sodium_base64_ENCODED_LEN(bytes, variant));
        sodium_bin2base64(text.data(), text.size(), random.data(), bytes, variant);
        return QByteArray(text.data());
    };
    // Version and parameters are copied unchanged; 16 salt bytes become 22 characters and 32
    // output bytes 43.
    return "$argon2id$" + fields[2] + '$' + fields[3] + '$' +
           random_base64(crypto_pwhash_argon2id_SALTBYTES) + '$' + random_base64(32);
}
