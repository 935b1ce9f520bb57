// SPDX-License-Identifier: MIT

#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// A server program that a benchmark runs beside itself: its output (standard output and
// standard error together) goes to a log file, it dies with the benchmark should the
// benchmark die first, and it is stopped with SIGTERM on destruction.
class ChildProcess
{
public:
    // Throws std::runtime_error when the program does not start.
    ChildProcess(const QString& program, const QStringList& arguments, const QString& log_path,
                 const QString& working_folder);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the log matches `pattern` and returns the match. Throws std::runtime_error,
    // with the log, when the program ends or `limit` passes first.
    QRegularExpressionMatch wait_for_log(const QRegularExpression& pattern,
                                         std::chrono::milliseconds limit);

private:
    QString read_log() const;

    QString program;
    QString log_path;
    std::unique_ptr<QProcess> process;
};
