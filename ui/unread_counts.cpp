// SPDX-License-Identifier: MIT

#include "ui/unread_counts.h"

#include <algorithm>

QStringList UnreadCounts::take(const QString& shown, const QHash<QString, qint64>& activity)
{
    QStringList risen;
    for (auto it = activity.cbegin(); it != activity.cend(); ++it) {
        const QString& peer = it.key();
        const qint64 count = it.value();
        if (peer == shown)
            continue;
        const bool was_unknown = unknown.remove(peer);
        if (was_unknown || (!started && !seen.contains(peer))) {
            seen.insert(peer, count);
            latest.insert(peer, count);
            continue;
        }
        // Counts only grow; a smaller one is no news.
        const qint64 before = unread(peer);
        latest.insert(peer, std::max(count, latest.value(peer)));
        if (unread(peer) > before)
            risen.append(peer);
    }
    // A peer shown before and left out now has sent nothing at all.
    for (auto it = unknown.begin(); it != unknown.end();) {
        if (*it != shown && !activity.contains(*it))
            it = unknown.erase(it);
        else
            ++it;
    }
    started = true;
    return risen;
}

void UnreadCounts::show(const QString& peer)
{
    seen.insert(peer, latest.value(peer));
    unknown.insert(peer);
}

void UnreadCounts::leave(const QString& peer, qint64 shown)
{
    seen.insert(peer, shown);
    latest.insert(peer, std::max(shown, latest.value(peer)));
    unknown.remove(peer);
}

qint64 UnreadCounts::unread(const QString& peer) const
{
    return std::max<qint64>(0, latest.value(peer) - seen.value(peer));
}

qint64 UnreadCounts::total() const
{
    qint64 sum = 0;
    for (auto it = latest.cbegin(); it != latest.cend(); ++it)
        sum += unread(it.key());
    return sum;
}
