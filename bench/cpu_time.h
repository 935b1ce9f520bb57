// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QList>

// User and system CPU seconds of a process so far, with those of its children that it has
// reaped; 0 when it is gone.
double cpu_seconds(qint64 pid);

// The same of the calling process, without children.
double own_cpu_seconds();

// The process ids of `parent`'s children whose command name is `name`.
QList<qint64> child_processes(qint64 parent, QByteArrayView name);

// CPU seconds of the whole machine so far, all cores together: busy, and in all.
struct MachineCpu
{
    double busy = 0;
    double total = 0;
};
MachineCpu machine_cpu_seconds();
