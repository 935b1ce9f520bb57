// SPDX-License-Identifier: MIT

#include "tests/support/test_certificates.h"

#include <QProcess>

#include <stdexcept>

// Fills a temporary folder by running a bash script with the folder's path as its argument, and
// afterwards only hands out paths into it.
TestCertificates::TestCertificates()
{
    if (!directory.isValid())
        throw std::runtime_error("cannot make a temporary folder for certificates");
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral("bash"),
                 {QStringLiteral(MURMELO_CERTIFICATES_SCRIPT), directory.path()});
    // Covers a bash that could not start too, as waitForFinished() then returns false.
    if (!script.waitForFinished(60000) || script.exitStatus() != QProcess::NormalExit ||
        script.exitCode() != 0) {
        throw std::runtime_error("openssl could not make the test certificates");
    }
}

QString TestCertificates::path(const QString& name) const
{
    // Only joins the names; it does not check that such a file exists.
    return directory.filePath(name);
}

QString TestCertificates::folder() const
{
    return directory.path();
}
