// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <optional>

// How much work and memory one argon2id hash takes: libsodium's interactive, moderate and
// sensitive limits, or its minimum, which is only fit for tests.
enum class HashCost
{
    Minimum,
    Interactive,
    Moderate,
    Sensitive,
};

std::optional<HashCost> parse_hash_cost(QStringView name);

// Initialises libsodium; throws StartupError when it cannot.
void initialise_sodium();

// A fresh salt and the argon2id hash of `password`, in libsodium's self-describing text
// form. Throws std::runtime_error when the memory for it is not there.
QByteArray hash_password(QByteArrayView password, HashCost cost);

// The hash of a fresh random secret, which no password is known to match: an unknown
// username's password is checked against it, so that its refusal takes as long as a wrong
// password's. Throws std::runtime_error when the memory for it is not there.
QByteArray make_decoy_hash(HashCost cost);
// A decoy with the parameters of the argon2id hash `hash` (its memory and passes), whose check
// costs what a check against `hash` costs. Made at once: its salt and output are random bytes,
// which no password matches. None when `hash` is not an argon2id hash.
std::optional<QByteArray> make_decoy_like(const QByteArray& hash);
// Whether `hash` was made at another cost than `cost` (or is not a hash libsodium knows).
bool hash_needs_rehash(const QByteArray& hash, HashCost cost);

// The work of checking a password against an argon2id hash in libsodium's text form: the
// kibibytes it fills times the passes over them. None when `hash` is not such a hash.
std::optional<qint64> argon2id_work(const QByteArray& hash);
// The work of a hash made at `cost`.
qint64 work_of(HashCost cost);

// Whether `password` matches `hash` (a text made by hash_password, whatever its cost).
bool verify_password(const QByteArray& hash, QByteArrayView password);
