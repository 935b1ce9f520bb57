// SPDX-License-Identifier: MIT

#include "bench/cpu_time.h"

#include <QDir>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The fields of /proc/PID/stat after the command name, and the name.
struct ProcessStat
{
    QByteArray name;
    QList<QByteArray> fields;
};

ProcessStat process_stat(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return {};
    return {text.mid(open + 1, close - open - 1), text.mid(close + 2).split(' ')};
}

double clock_ticks()
{
    return double(::sysconf(_SC_CLK_TCK));
}

} // namespace

double cpu_seconds(qint64 pid)
{
    const ProcessStat stat = process_stat(pid);
    // utime, stime, cutime and cstime are the 14th to 17th fields, the 12th to 15th after the
    // name.
    double ticks = 0;
    for (int i = 11; i <= 14; ++i)
        ticks += stat.fields.value(i).toDouble();
    return ticks / clock_ticks();
}

double own_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QList<qint64> child_processes(qint64 parent, QByteArrayView name)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const ProcessStat stat = process_stat(pid);
        // The parent's id is the 4th field, the 2nd after the name.
        if (stat.fields.value(1).toLongLong() == parent && stat.name == name)
            children.append(pid);
    }
    return children;
}

MachineCpu machine_cpu_seconds()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    // cpu user nice system idle iowait irq softirq steal ...
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    MachineCpu cpu;
    for (qsizetype i = 1; i < fields.size() && i <= 8; ++i) {
        const double seconds = fields[i].toDouble() / clock_ticks();
        cpu.total += seconds;
        if (i != 4 && i != 5)
            cpu.busy += seconds;
    }
    return cpu;
}
