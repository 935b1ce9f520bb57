// SPDX-License-Identifier: MIT

#include "server/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// ::ffff:0:0/96, the IPv4-mapped addresses.
constexpr unsigned char V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

// A family other than the two below leaves the bytes zeroed, so all such clients compare equal.
ClientAddress::ClientAddress(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(bytes.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
        std::memcpy(bytes.data() + 12, &v4.sin_addr, 4);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        const bool v4_mapped =
            std::equal(bytes.begin(), bytes.begin() + 12, std::begin(V4_MAPPED_PREFIX));
        // Would wipe the IPv4 part of a mapped address, hence the test. 2001:db8::7 and
        // 2001:db8::9 become equal here.
        if (!v4_mapped)
            std::fill(bytes.begin() + 8, bytes.end(), 0);
    }
}

QByteArray ClientAddress::key() const
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex();
}

std::optional<ClientAddress> ClientAddress::from_key(QByteArrayView key)
{
    const QByteArray raw = QByteArray::fromHex(key.toByteArray());
    // fromHex() skips characters that are not hexadecimal, so the bytes are written out again and
    // compared, which refuses upper case too. The copy below relies on there being 16 bytes.
    if (key.size() != 32 || raw.size() != 16 || raw.toHex() != key)
        return std::nullopt;
    ClientAddress address;
    std::memcpy(address.bytes.data(), raw.constData(), 16);
    return address;
}

size_t ClientAddress::Hash::operator()(const ClientAddress& address) const noexcept
{
    // Covers the same 16 bytes as operator==, and the view's length keeps zero bytes from ending
    // it.
    return std::hash<std::string_view>()(std::string_view(
        reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size()));
}

// Unlike ClientAddress, this keeps the whole IPv6 address and the port.
void append_address(QByteArray& out, const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    quint16 port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        // The port arrives in network byte order: the bytes 9c b0 mean 40112.
        port = ntohs(v4.sin_port);
        out.append(text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
        out.append('[').append(text).append(']');
    } else {
        out.append(text);
    }
    out.append(':').append(QByteArray::number(port));
}
