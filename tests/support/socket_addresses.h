// SPDX-License-Identifier: MIT

#pragma once

#include "server/client_address.h"

#include <QtGlobal>

#include <netinet/in.h>

// The IPv4 address `ip`, in dotted form such as "127.0.0.2", with `port`. Throws
// std::invalid_argument for text that is not one.
sockaddr_in ipv4_address(const char* ip, quint16 port = 0);

// 127.0.0.1 with `port`, where the tests' servers listen and their clients connect.
sockaddr_in loopback_address(quint16 port = 0);

// The client at the IPv4 address `ip`, as the server records one that it accepts.
ClientAddress client(const char* ip);
