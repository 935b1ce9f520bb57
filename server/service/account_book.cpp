// SPDX-License-Identifier: MIT

#include "server/service/account_book.h"

#include "common/json_line.h"
#include "common/password_hash.h"
#include "server/service/request_log.h"

AccountBook::AccountBook(QList<Account> accounts, qint64 version, HashCost cost, RequestLog& log)
{
    load(std::move(accounts), version);
    qsizetype other = 0;
    for (const std::unique_ptr<Known>& user : known) {
        if (hash_needs_rehash(user->account.password_hash, cost))
            ++other;
    }
    if (other == 0)
        return;
    log.note("accounts whose password hash has another cost than --hash-cost: " +
             QByteArray::number(other) +
             "; each is hashed again when it next logs in (until then, a wrong password costs "
             "a check of each cost, so that its refusal takes as long as for an unknown user)");
}

void AccountBook::load(QList<Account> accounts, qint64 version)
{
    std::vector<std::unique_ptr<Known>> loaded;
    QHash<QString, const Known*> loaded_by_username;
    QHash<qint64, const Known*> loaded_by_id;
    QByteArray loaded_dearest;
    qint64 dearest_work = 0;
    for (Account& account : accounts) {
        const qint64 work = argon2id_work(account.password_hash).value_or(0);
        if (work > dearest_work) {
            dearest_work = work;
            loaded_dearest = account.password_hash;
        }
        auto user = std::make_unique<Known>();
        append_json_string(user->json_username, account.username);
        user->account = std::move(account);
        // A password checked before stays checked while its hash is unchanged.
        // So does one that this process hashed again itself.
        const Known* before = by_id.value(user->account.id);
        const auto rehash = rehashed.find(user->account.id);
        const bool rehashed_here =
            rehash != rehashed.end() && *rehash == user->account.password_hash;
        if (rehashed_here)
            rehashed.erase(rehash);
        if (!before ||
            (before->account.password_hash != user->account.password_hash && !rehashed_here))
            credentials.forget(user->account.id);
        loaded_by_username.insert(user->account.username, user.get());
        loaded_by_id.insert(user->account.id, user.get());
        loaded.push_back(std::move(user));
    }
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (!loaded_by_id.contains(it.key()))
            credentials.forget(it.key());
    }
    known = std::move(loaded);
    by_username = std::move(loaded_by_username);
    by_id = std::move(loaded_by_id);
    dearest = std::move(loaded_dearest);
    store_version = version;
    ++loads;
}

CredentialCache::Digest AccountBook::digest(const QString& username, const QString& password) const
{
    return credentials.digest(username.toUtf8(), password.toUtf8());
}

bool AccountBook::holds(const Known& user, const CredentialCache::Digest& digest) const
{
    return credentials.holds(user.account.id, digest);
}

void AccountBook::remember(const Known& user, const CredentialCache::Digest& digest)
{
    credentials.remember(user.account.id, digest);
}

const AccountBook::Known* AccountBook::passed(qint64 account_id, quint64 generation,
                                              const QByteArray& hash) const
{
    const Known* found = by_id.value(account_id);
    if (found && (generation == loads || found->account.password_hash == hash))
        return found;
    return nullptr;
}

void AccountBook::rehashed_here(const Known& user, const QByteArray& hash)
{
    rehashed.insert(user.account.id, hash);
}
