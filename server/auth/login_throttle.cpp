// SPDX-License-Identifier: MIT

#include "server/auth/login_throttle.h"

#include <algorithm>

namespace {

// The longest username the server stores is 64 characters; a longer one names no account,
// and keeping more of it would only let a guesser fill the memory.
constexpr qsizetype KEPT_USERNAME_LENGTH = 65;
// Beyond this many entries, those no longer waiting are forgotten (the addresses a user
// logged in from stay).
constexpr size_t MOST_ENTRIES = 100000;

} // namespace

// The client's hash is multiplied before the XOR, so that equal values of the two hashes do not
// cancel to zero.
size_t LoginThrottle::KeyHash::operator()(const Key& key) const noexcept
{
    return qHash(key.username) ^ (ClientAddress::Hash()(key.client) * 0x9E3779B97F4A7C15ULL);
}

LoginThrottle::Key LoginThrottle::key_of(const QString& username, const ClientAddress& client)
{
    // Names that share their first 65 characters share one entry.
    return {username.left(KEPT_USERNAME_LENGTH), client};
}

bool LoginThrottle::allows(const QString& username, const ClientAddress& client,
                           Clock::time_point now)
{
    // A lookup with find() adds no entry, so merely asking does not grow the map.
    const auto it = by_username_and_address.find(key_of(username, client));
    return it == by_username_and_address.end() || it->second.wait_until <= now;
}

bool LoginThrottle::trusts(const QString& username, const ClientAddress& client) const
{
    const auto it = by_username_and_address.find(key_of(username, client));
    // Four failures keep the trust; the fifth ends it until passed() resets the count.
    return it != by_username_and_address.end() && it->second.known &&
           it->second.failures < FREE_FAILURES;
}

void LoginThrottle::passed(const QString& username, const ClientAddress& client)
{
    UsernameAtAddress& entry = by_username_and_address[key_of(username, client)];
    entry = UsernameAtAddress();
    entry.known = true;
}

void LoginThrottle::owned(const QString& username, const ClientAddress& client)
{
    // Only the mark changes: failures counted so far and a running wait stay.
    by_username_and_address[key_of(username, client)].known = true;
}

void LoginThrottle::failed(const QString& username, const ClientAddress& client,
                           Clock::time_point now)
{
    // The sweep comes before the references below are taken, because it may erase the entries they
    // would refer to.
    if (by_username_and_address.size() >= MOST_ENTRIES ||
        accounts.size() >= qsizetype(MOST_ENTRIES))
        forget_expired(now);

    const QString kept = username.left(KEPT_USERNAME_LENGTH);
    Account& account = accounts[kept];
    // The window is fixed, not sliding: a failure more than ATTACK_WINDOW after its start opens a
    // new one, and is the first counted in it.
    if (now - account.window_start > ATTACK_WINDOW) {
        account.failures = 0;
        account.window_start = now;
    }
    ++account.failures;

    UsernameAtAddress& entry = by_username_and_address[key_of(username, client)];
    ++entry.failures;
    // This failure is already in the account's count, so the 21st within a window is the first to
    // make unknown addresses wait at once.
    const int free_failures = !entry.known && under_attack(kept, now) ? 1 : FREE_FAILURES;
    if (entry.failures < free_failures)
        return;
    // 1, 2, 4... seconds, up to the longest wait.
    const int doublings = std::min(entry.failures - free_failures, 20);
    // With five free failures, the 5th waits 1 second, the 8th 8 seconds, and the 15th would wait
    // 1024 but is cut to 900. The cap of 20 doublings keeps the shift from overflowing however
    // many failures pile up.
    const auto wait = FIRST_WAIT * (qint64(1) << doublings);
    entry.wait_until = now + std::min<std::chrono::seconds>(wait, LONGEST_WAIT);
}

bool LoginThrottle::under_attack(const QString& username, Clock::time_point now) const
{
    const auto it = accounts.constFind(username);
    return it != accounts.cend() && now - it->window_start <= ATTACK_WINDOW &&
           it->failures > FAILURES_OF_AN_ACCOUNT_UNDER_ATTACK;
}

void LoginThrottle::forget_expired(Clock::time_point now)
{
    std::erase_if(by_username_and_address, [now](const auto& entry) {
        // A known address stays even when idle, or it would lose its exemption from the stricter
        // limit under attack.
        return !entry.second.known && entry.second.wait_until <= now;
    });
    accounts.removeIf(
        [now](const auto& entry) { return now - entry.value().window_start > ATTACK_WINDOW; });
}
