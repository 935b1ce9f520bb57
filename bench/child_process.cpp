// SPDX-License-Identifier: MIT

#include "bench/child_process.h"

#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <stdexcept>

#include <sys/prctl.h>

namespace {

constexpr int START_LIMIT_MS = 10000;
constexpr int STOP_LIMIT_MS = 10000;

} // namespace

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments,
                           const QString& log_path, const QString& working_folder)
    : program(program)
    , log_path(log_path)
    , process(std::make_unique<QProcess>())
{
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(log_path, QIODevice::Append);
    process->setStandardErrorFile(log_path, QIODevice::Append);
    process->setWorkingDirectory(working_folder);
    // A benchmark that crashes or is interrupted must not leave its servers running.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(program, arguments);
    if (!process->waitForStarted(START_LIMIT_MS))
        throw std::runtime_error("cannot start " + program.toStdString() + ": " +
                                 process->errorString().toStdString());
}

ChildProcess::~ChildProcess()
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(STOP_LIMIT_MS)) {
        process->kill();
        process->waitForFinished(STOP_LIMIT_MS);
    }
}

QRegularExpressionMatch ChildProcess::wait_for_log(const QRegularExpression& pattern,
                                                   std::chrono::milliseconds limit)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const QString log = read_log();
        QRegularExpressionMatch match = pattern.match(log);
        if (match.hasMatch())
            return match;
        // Without an event loop, only a wait notices that the program has ended.
        if (process->state() == QProcess::NotRunning || process->waitForFinished(5) ||
            waited.elapsed() > limit.count())
            throw std::runtime_error(program.toStdString() + " did not come up; its log:\n" +
                                     log.toStdString());
    }
}

QString ChildProcess::read_log() const
{
    QFile file(log_path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
