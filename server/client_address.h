// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstddef>
#include <optional>
#include <sys/socket.h>

// Who a client is, for the limits per client: its IPv4 address, or the /64 network of its
// IPv6 address, since one subscriber is usually given a whole /64. An IPv4 address that
// arrives mapped into IPv6 counts as that IPv4 address. The port never counts.
class ClientAddress
{
public:
    ClientAddress() = default;
    explicit ClientAddress(const sockaddr_storage& address);

    bool operator==(const ClientAddress&) const = default;

    // The address in 32 hexadecimal digits, as the store keeps it; from_key() reads it back
    // (none for anything else).
    QByteArray key() const;
    static std::optional<ClientAddress> from_key(QByteArrayView key);

    struct Hash
    {
        size_t operator()(const ClientAddress& address) const noexcept;
    };

private:
    // An IPv4 address in the form of an IPv4-mapped IPv6 address; an IPv6 address with its
    // last 64 bits cleared.
    std::array<unsigned char, 16> bytes{};
};

// "192.0.2.7:40112" or "[2001:db8::7]:40112"; "?:0" for an address of another family.
void append_address(QByteArray& out, const sockaddr_storage& address);
