// SPDX-License-Identifier: MIT

#pragma once

#include "server/client_address.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <unordered_map>

// Slows down the guessing of passwords without letting a guesser lock the real user out.
//
// Per username and client address: after the fifth failed check in a row, that address
// waits before its next check for that username, one second at first and twice as long
// after each further failure, up to a quarter of an hour. A check that passes ends the
// waiting and marks the address as one the user logs in from.
//
// Per username across all addresses: while many checks for it failed within the last
// quarter of an hour (more than 20), an address the user has not logged in from waits after
// its first failure already. Addresses the user has logged in from are never slowed by the failures
// of others, so a guesser elsewhere cannot keep the user out. The store keeps those addresses
// (see ChatService), so that every server knows them, also after a restart.
//
// Unknown usernames are treated exactly like known ones, so that the waiting tells nothing.
class LoginThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    // Failures in a row before the waiting starts.
    static constexpr int FREE_FAILURES = 5;
    static constexpr std::chrono::seconds FIRST_WAIT{1};
    static constexpr std::chrono::seconds LONGEST_WAIT{15 * 60};
    static constexpr int FAILURES_OF_AN_ACCOUNT_UNDER_ATTACK = 20;
    static constexpr std::chrono::seconds ATTACK_WINDOW{15 * 60};

    // Whether a check for `username` from `client` may run at `now`.
    bool allows(const QString& username, const ClientAddress& client, Clock::time_point now);
    // Whether the user logged in from `client`, and fewer than FREE_FAILURES checks from
    // there failed since (a few typos keep the mark; the next pass clears them): its checks
    // need not wait behind those of others.
    bool trusts(const QString& username, const ClientAddress& client) const;
    void passed(const QString& username, const ClientAddress& client);
    // The store says that the user logged in from `client` before (on this server or another,
    // before a restart or not).
    void owned(const QString& username, const ClientAddress& client);
    void failed(const QString& username, const ClientAddress& client, Clock::time_point now);

private:
    struct Key
    {
        QString username;
        ClientAddress client;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash
    {
        size_t operator()(const Key& key) const noexcept;
    };
    // The failed logins of one username from one client address.
    struct UsernameAtAddress
    {
        int failures = 0;
        Clock::time_point wait_until;
        // The user logged in from this address.
        bool known = false;
    };
    struct Account
    {
        int failures = 0;
        Clock::time_point window_start;
    };

    static Key key_of(const QString& username, const ClientAddress& client);
    bool under_attack(const QString& username, Clock::time_point now) const;
    // Drops the entries that hold nothing back any more: waits that are over (of addresses
    // the user never logged in from) and attack windows that have passed.
    void forget_expired(Clock::time_point now);

    std::unordered_map<Key, UsernameAtAddress, KeyHash> by_username_and_address;
    QHash<QString, Account> accounts;
};
