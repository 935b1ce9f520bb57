// SPDX-License-Identifier: MIT

#include "tests/support/socket_addresses.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <string>

// Turns dotted text into a socket address with its port in network byte order; the other two
// functions build on it.
sockaddr_in ipv4_address(const char* ip, quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip, &address.sin_addr) != 1)
        throw std::invalid_argument(std::string("not an IPv4 address: ") + ip);
    return address;
}

sockaddr_in loopback_address(quint16 port)
{
    return ipv4_address("127.0.0.1", port);
}

ClientAddress client(const char* ip)
{
    const sockaddr_in address = ipv4_address(ip);
    // Zeroed, so that the bytes beyond the shorter IPv4 address have a defined value.
    sockaddr_storage storage{};
    std::memcpy(&storage, &address, sizeof address);
    return ClientAddress(storage);
}
