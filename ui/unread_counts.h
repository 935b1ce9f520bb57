// SPDX-License-Identifier: MIT

#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

// The messages from each contact that arrived since the chat window opened and have not been
// on screen, counted from the activity that murmelo-server reports with each fetch: for every
// peer but the one on screen who has sent the user messages, how many in all. The first report
// is where counting starts; a peer that reports leave out has sent nothing; a conversation left
// counts from the messages it showed, or, when that is not known, from the next report. Counts
// are kept in memory only.
class UnreadCounts
{
public:
    // Takes the activity of a reply to a fetch of the conversation with `shown`, whose
    // messages are on screen and never count. Returns the peers with more unread messages
    // than before, in the order of `activity`.
    QStringList take(const QString& shown, const QHash<QString, qint64>& activity);
    // The conversation with `peer` is on screen from now on: its messages so far are read.
    void show(const QString& peer);
    // The conversation with `peer` is no longer on screen, where `shown` of `peer`'s messages
    // were: any beyond them are unread.
    void leave(const QString& peer, qint64 shown);

    qint64 unread(const QString& peer) const;
    qint64 total() const;

private:
    // Whether a report came, after which a peer left out of one has sent nothing.
    bool started = false;
    // Per peer: how many messages it had sent when counting started or it was last shown,
    // and how many the newest report says.
    QHash<QString, qint64> seen;
    QHash<QString, qint64> latest;
    // Peers shown while reports left them out: their next count is all read.
    QSet<QString> unknown;
};
