// SPDX-License-Identifier: MIT

#include "tests/support/failover_cluster.h"

#include <QFile>
#include <QProcess>

#include <stdexcept>

// Runs a database cluster in a temporary folder by calling a bash script for each operation on it.
// The constructor starts the cluster and reads the URL that the script leaves in a file; the
// destructor stops it.
FailoverCluster::FailoverCluster()
{
    if (!folder.isValid())
        throw std::runtime_error("cannot make a folder for the failover cluster");
    QString output;
    if (!script({QStringLiteral("start")}, &output, 120000))
        throw std::runtime_error("the failover cluster did not start: " + output.toStdString());
    QFile file(folder.filePath(QStringLiteral("cluster/url")));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the failover cluster wrote no URL");
    primary_url = QString::fromUtf8(file.readAll()).trimmed();
}

FailoverCluster::~FailoverCluster()
{
    // The body runs before `folder` is destroyed, so the script still has the cluster's files to
    // work with.
    script({QStringLiteral("stop")});
}

QString FailoverCluster::primary() const
{
    QString node;
    return script({QStringLiteral("primary")}, &node) ? node.trimmed() : QString();
}

QString FailoverCluster::other(const QString& node)
{
    // Any name but node1 gives node1, the empty one that primary() may return included.
    return node == QStringLiteral("node1") ? QStringLiteral("node2") : QStringLiteral("node1");
}

void FailoverCluster::kill(const QString& node)
{
    script({QStringLiteral("kill"), node});
}

void FailoverCluster::run(const QString& node)
{
    script({QStringLiteral("run"), node});
}

bool FailoverCluster::sql(const QString& node, const QString& sql, QString* output) const
{
    return script({QStringLiteral("sql"), node, sql}, output);
}

QString FailoverCluster::state() const
{
    QString output;
    script({QStringLiteral("state")}, &output);
    return output;
}

bool FailoverCluster::script(const QStringList& arguments, QString* output, int timeout_ms) const
{
    // The cluster's folder goes after the subcommand: {"kill", "node1"} runs as `kill
    // <folder>/cluster node1`. `arguments` must not be empty, as first() needs an element.
    QStringList all{QStringLiteral(MURMELO_FAILOVER_CLUSTER_SCRIPT), arguments.first(),
                    folder.filePath(QStringLiteral("cluster"))};
    all += arguments.mid(1);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("bash"), all);
    const bool finished = process.waitForFinished(timeout_ms);
    if (!finished)
        process.kill();
    if (output)
        *output = QString::fromUtf8(process.readAll());
    // A script that did not start, ran too long, crashed or returned another code counts as
    // failed.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
