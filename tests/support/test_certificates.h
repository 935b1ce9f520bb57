// SPDX-License-Identifier: MIT

#pragma once

#include <QString>
#include <QTemporaryDir>

// Throw-away certificates made with the openssl command line in a temporary folder, removed
// with this object (see make_certificates.sh for what there is).
class TestCertificates
{
public:
    // Throws std::runtime_error when openssl fails.
    TestCertificates();

    // The path of `name` in the folder, e.g. "ca.pem", "server.pem", "server.key".
    QString path(const QString& name) const;
    // The folder, for a second set made beside the first.
    QString folder() const;

private:
    QTemporaryDir directory;
};
