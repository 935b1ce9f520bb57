// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/server_endpoint.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringView>

#include <chrono>
#include <optional>

// The server's address is fixed once by load_settings(), before the first window opens, and
// only read afterwards.
extern QString SERVER_HOST;
extern quint16 SERVER_PORT;
// Whether every exchange runs over TLS (CHAT_SERVER_TLS=on), and the PEM file of certificate
// authorities trusted for the server (CHAT_SERVER_TLS_CA; empty: the system's trust store).
extern bool SERVER_TLS;
extern QString SERVER_TLS_CA;

// The server that these settings name, for each exchange.
ServerEndpoint server_endpoint();

// Delay from the end of a conversation refresh to the next timed one.
inline constexpr std::chrono::milliseconds REFRESH_MS{1000};

inline const QString DEFAULT_SERVER_HOST = QStringLiteral("127.0.0.1");
inline constexpr quint16 DEFAULT_SERVER_PORT = 5050;

// A decimal whole number (optional sign, ASCII digits, white space around them) from 1 to
// 65535; anything else gives no port.
std::optional<quint16> parse_port(QStringView text);

// Reads CHAT_SERVER_HOST, CHAT_SERVER_PORT, CHAT_SERVER_TLS and CHAT_SERVER_TLS_CA; a host or
// port that is present is used even when empty. Throws StartupError for a port that
// parse_port() refuses, a TLS switch other than unset, empty, "off" or "on", and a CA file that
// holds no certificate or is named while TLS is off.
void load_settings(
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
