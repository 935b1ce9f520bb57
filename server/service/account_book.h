// SPDX-License-Identifier: MIT

#pragma once

#include "common/password_hash.h"
#include "server/auth/credential_cache.h"
#include "server/store/account.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

class RequestLog;

// The accounts as the service holds them between reads of the store, and what it knows of
// their passwords: which passed the slow check before, and which hashes this process stored
// itself. A password checked before stays checked while its account keeps its hash.
class AccountBook
{
public:
    struct Known
    {
        Account account;
        // The username as a JSON string, ready for message records.
        QByteArray json_username;
    };

    // `accounts` as the store held them at its count of account changes `version`; logs how
    // many hashes have another cost than `cost`.
    AccountBook(QList<Account> accounts, qint64 version, HashCost cost, RequestLog& log);

    const std::vector<std::unique_ptr<Known>>& all() const { return known; }
    // The account, or null.
    const Known* find(const QString& username) const { return by_username.value(username); }
    const Known* find(qint64 id) const { return by_id.value(id); }
    // The store's count of account changes when the accounts were read.
    qint64 version() const { return store_version; }
    // Counts the loads of this process, so that a check knows whether its hash was replaced.
    quint64 generation() const { return loads; }
    // Takes the accounts read at the store's `version`.
    void load(QList<Account> accounts, qint64 version);
    // The hash whose check costs the most of all the accounts' (empty without accounts): the
    // decoy of unknown usernames must cost as much, or a refusal would tell them apart.
    const QByteArray& dearest_hash() const { return dearest; }

    CredentialCache::Digest digest(const QString& username, const QString& password) const;
    // Whether `digest` is the password that last passed for the account.
    bool holds(const Known& user, const CredentialCache::Digest& digest) const;
    void remember(const Known& user, const CredentialCache::Digest& digest);
    // The account whose password passed a check against `hash`, while it still holds: unless it
    // was reloaded since `generation`, its hash must be the one checked. Null otherwise.
    const Known* passed(qint64 account_id, quint64 generation, const QByteArray& hash) const;
    // This process stores `hash` as the account's new hash: a reload that finds it keeps the
    // password checked.
    void rehashed_here(const Known& user, const QByteArray& hash);

private:
    // Owns the accounts; the maps point into it.
    std::vector<std::unique_ptr<Known>> known;
    QHash<QString, const Known*> by_username;
    QHash<qint64, const Known*> by_id;
    qint64 store_version = -1;
    quint64 loads = 0;
    QByteArray dearest;
    QHash<qint64, QByteArray> rehashed;
    CredentialCache credentials;
};
