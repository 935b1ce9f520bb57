// SPDX-License-Identifier: MIT

#include "app/settings.h"

#include "common/startup_error.h"
#include "common/white_space.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

// Turns four environment variables into the process-wide server address and TLS choice.
// load_settings() sets host and port, then hands over to load_tls_settings(), which fixes the
// switch before it looks at the authority file, because that file is accepted only with TLS on.
// Values are assigned as they are read, so a StartupError can leave some of them already changed.
// server_endpoint() gathers whatever the four hold at the time of the call.
QString SERVER_HOST = DEFAULT_SERVER_HOST;
quint16 SERVER_PORT = DEFAULT_SERVER_PORT;
bool SERVER_TLS = false;
QString SERVER_TLS_CA;

namespace {

// Whether `path` names a readable PEM file holding at least one certificate.
bool holds_certificates(const QString& path)
{
    const std::unique_ptr<BIO, decltype(&::BIO_free)> file(
        ::BIO_new_file(path.toLocal8Bit().constData(), "r"), &::BIO_free);
    if (!file)
        return false;
    // The deleter frees the entries together with the stack; freeing the stack alone would leak
    // them.
    const std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> entries(
        ::PEM_X509_INFO_read_bio(file.get(), nullptr, nullptr, nullptr),
        [](STACK_OF(X509_INFO) * list) { sk_X509_INFO_pop_free(list, ::X509_INFO_free); });
    if (!entries)
        return false;
    // An entry may carry only a key or a revocation list, leaving x509 null, so a file of private
    // keys alone is refused.
    for (int i = 0; i < sk_X509_INFO_num(entries.get()); ++i) {
        if (sk_X509_INFO_value(entries.get(), i)->x509)
            return true;
    }
    return false;
}

void load_tls_settings(const QProcessEnvironment& environment)
{
    const QString switch_variable = QStringLiteral("CHAT_SERVER_TLS");
    const QString authority_variable = QStringLiteral("CHAT_SERVER_TLS_CA");

    const QString value = environment.value(switch_variable);
    // The match is exact: "ON" or "on " with a space ends in the exception below.
    if (value == QStringLiteral("on")) {
        SERVER_TLS = true;
    } else if (value.isEmpty() || value == QStringLiteral("off")) {
        SERVER_TLS = false;
    } else {
        throw StartupError(QStringLiteral("CHAT_SERVER_TLS=\"%1\" is neither \"on\" nor \"off\".")
                               .arg(value)
                               .toStdString());
    }

    SERVER_TLS_CA = environment.value(authority_variable);
    // An empty value counts as unset, so it is accepted even with TLS off.
    if (SERVER_TLS_CA.isEmpty())
        return;
    // Trusting an authority for a link that is not encrypted would be a promise not kept.
    if (!SERVER_TLS) {
        throw StartupError(QStringLiteral("CHAT_SERVER_TLS_CA is set, but CHAT_SERVER_TLS is not "
                                          "\"on\": the connection would not be encrypted.")
                               .toStdString());
    }
    if (!holds_certificates(SERVER_TLS_CA)) {
        throw StartupError(QStringLiteral("CHAT_SERVER_TLS_CA=\"%1\" is not a readable PEM file "
                                          "of certificates.")
                               .arg(SERVER_TLS_CA)
                               .toStdString());
    }
}

} // namespace

std::optional<quint16> parse_port(QStringView text)
{
    const QString number = trimmed(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < number.size() && (number[i] == u'+' || number[i] == u'-')) {
        negative = number[i] == u'-';
        ++i;
    }
    // Catches empty text, white space alone and a sign with no digits.
    if (i == number.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < number.size(); ++i) {
        const char16_t c = number[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        // Checking after each digit keeps value at most 655359 before it is refused, so a long run
        // of digits cannot overflow. Leading zeros pass: "0080" gives 80.
        if (value > 65535)
            return std::nullopt;
    }
    // "-0" and "-80" are refused here, while "+80" gives 80.
    if (negative || value == 0)
        return std::nullopt;
    return static_cast<quint16>(value);
}

void load_settings(const QProcessEnvironment& environment)
{
    const QString host_variable = QStringLiteral("CHAT_SERVER_HOST");
    const QString port_variable = QStringLiteral("CHAT_SERVER_PORT");

    SERVER_HOST = environment.contains(host_variable) ? environment.value(host_variable)
                                                      : DEFAULT_SERVER_HOST;
    SERVER_PORT = DEFAULT_SERVER_PORT;
    // A variable set to nothing still reaches parse_port(), which refuses it, so the default
    // serves only when it is absent.
    if (environment.contains(port_variable)) {
        const QString value = environment.value(port_variable);
        const std::optional<quint16> port = parse_port(value);
        if (!port) {
            throw StartupError(
                QStringLiteral("CHAT_SERVER_PORT=\"%1\" is not a port number from 1 to 65535.")
                    .arg(value)
                    .toStdString());
        }
        SERVER_PORT = *port;
    }
    load_tls_settings(environment);
}

ServerEndpoint server_endpoint()
{
    return {SERVER_HOST, SERVER_PORT, SERVER_TLS, SERVER_TLS_CA};
}
