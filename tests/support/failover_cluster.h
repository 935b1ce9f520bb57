// SPDX-License-Identifier: MIT

#pragma once

#include <QString>
#include <QTemporaryDir>

// PostgreSQL under Patroni on loopback, as deploy/patroni/patroni.yml recommends: one etcd
// member, a primary and its synchronous standby (node1 and node2 at first), each node with its
// Patroni. Started on construction, which takes some seconds, and killed and deleted on
// destruction. Throws std::runtime_error, with the script's words, when Patroni or etcd is
// missing or the cluster does not come up.
class FailoverCluster
{
public:
    FailoverCluster();
    ~FailoverCluster();
    FailoverCluster(const FailoverCluster&) = delete;
    FailoverCluster& operator=(const FailoverCluster&) = delete;

    // The URL that finds the primary among the nodes, for --database.
    QString url() const { return primary_url; }
    // The node that takes writes now, or empty when none does.
    QString primary() const;
    // The other node.
    static QString other(const QString& node);
    // Kills the node's Patroni and PostgreSQL with SIGKILL, as when its host dies.
    void kill(const QString& node);
    // Starts the node's Patroni again, which starts its PostgreSQL as etcd's leader key says.
    void run(const QString& node);
    // Runs `sql` on the node itself; returns whether it succeeded, with its output or error
    // in `output`.
    bool sql(const QString& node, const QString& sql, QString* output = nullptr) const;
    // Patroni's view of the nodes, for a failure's message.
    QString state() const;

private:
    bool script(const QStringList& arguments, QString* output = nullptr,
                int timeout_ms = 30000) const;

    QTemporaryDir folder;
    QString primary_url;
};
