// SPDX-License-Identifier: MIT

#include "app/settings.h"

#include "common/startup_error.h"
#include "common/white_space.h"

QString SERVER_HOST = DEFAULT_SERVER_HOST;
quint16 SERVER_PORT = DEFAULT_SERVER_PORT;

std::optional<quint16> parse_port(QStringView text)
{
    const QString number = trimmed(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < number.size() && (number[i] == u'+' || number[i] == u'-')) {
        negative = number[i] == u'-';
        ++i;
    }
    if (i == number.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < number.size(); ++i) {
        const char16_t c = number[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > 65535)
            return std::nullopt;
    }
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
}
