// SPDX-License-Identifier: MIT

#include "server/net/proxy_header.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

using Status = ProxyHeader::Status;

// Recognises a PROXY protocol header at the start of a connection's bytes, as text (version 1) or
// binary (version 2), and takes the client's address from it. ProxyHeader::parse() chooses the
// form by the first bytes and calls parse_v1() or parse_v2() once the whole prefix is there.
// Nothing is kept between calls, so after an incomplete result the caller has to pass all the
// bytes again from the first, with the new ones added. A complete result carries the header's
// length, and a source address only for a stream over IPv4 or IPv6.
constexpr QByteArrayView V1_PREFIX = "PROXY ";
// A version 1 line with its CR LF is never longer.
constexpr qsizetype V1_MAX_LINE = 107;
// The explicit length keeps the NUL in the middle, where a plain C string would end.
constexpr QByteArrayView V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr qsizetype V2_FIXED_BYTES = 16;

constexpr unsigned char V2_VERSION = 0x2;
constexpr unsigned char V2_LOCAL = 0x0;
constexpr unsigned char V2_PROXY = 0x1;
constexpr unsigned char V2_INET = 0x1;
constexpr unsigned char V2_INET6 = 0x2;
constexpr unsigned char V2_UNIX = 0x3;
constexpr unsigned char V2_STREAM = 0x1;
constexpr unsigned char V2_DGRAM = 0x2;
// Source and destination address, source and destination port.
constexpr qsizetype V2_INET_BYTES = 4 + 4 + 2 + 2;
constexpr qsizetype V2_INET6_BYTES = 16 + 16 + 2 + 2;

ProxyHeader incomplete()
{
    return {};
}

ProxyHeader invalid()
{
    return {Status::Invalid, 0, std::nullopt};
}

ProxyHeader complete(qsizetype length, std::optional<sockaddr_storage> source = std::nullopt)
{
    return {Status::Complete, length, source};
}

// Whether `bytes` could still become `prefix` as more arrive, or already begin with it.
bool starts_like(QByteArrayView bytes, QByteArrayView prefix)
{
    // Only the shared length is compared: "PRO" can still become "PROXY ", while "PRX" is refused
    // at once.
    const qsizetype compared = std::min(bytes.size(), prefix.size());
    return bytes.first(compared) == prefix.first(compared);
}

unsigned char byte_at(QByteArrayView bytes, qsizetype index)
{
    return static_cast<unsigned char>(bytes[index]);
}

// A decimal port without leading zeros.
std::optional<quint16> parse_port(QByteArrayView text)
{
    // At most five digits keep `port` below 100000, so it cannot overflow before the range check.
    // "0" passes, "05050" does not.
    if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int port = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        port = port * 10 + (digit - '0');
    }
    if (port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

// An address of `family` in its text form; inet_pton takes no leading zeros in IPv4.
std::optional<sockaddr_storage> parse_address(int family, QByteArrayView text, quint16 port)
{
    // inet_pton() needs a terminating NUL, which a view does not promise.
    const QByteArray terminated = text.toByteArray();
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, terminated.constData(), &v4.sin_addr) != 1)
            return std::nullopt;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, terminated.constData(), &v6.sin6_addr) != 1)
            return std::nullopt;
    }
    return address;
}

// "PROXY TCP4 198.51.100.7 192.0.2.1 40112 5050\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN"
// with anything up to the CR LF.
ProxyHeader parse_v1(QByteArrayView bytes)
{
    const qsizetype line_feed = bytes.first(std::min(bytes.size(), V1_MAX_LINE)).indexOf('\n');
    // Without a line feed, 50 bytes may still grow into a line, but 107 can no longer do so.
    if (line_feed < 0)
        return bytes.size() >= V1_MAX_LINE ? invalid() : incomplete();
    if (line_feed == 0 || bytes[line_feed - 1] != '\r')
        return invalid();
    // The length includes the CR LF, so the client's own bytes begin right after it; `line` leaves
    // both out.
    const qsizetype length = line_feed + 1;
    const QByteArrayView line = bytes.first(line_feed - 1);

    // A doubled space yields an empty word: six fields with one extra space make seven words, and
    // the line is invalid.
    const QList<QByteArray> words = line.toByteArray().split(' ');
    // Tested before the word count, since any number of words may follow UNKNOWN. No source
    // address is given.
    if (words.size() >= 2 && words[1] == "UNKNOWN")
        return complete(length);
    if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6"))
        return invalid();
    const int family = words[1] == "TCP4" ? AF_INET : AF_INET6;
    const std::optional<quint16> source_port = parse_port(words[4]);
    const std::optional<quint16> destination_port = parse_port(words[5]);
    if (!source_port || !destination_port)
        return invalid();
    const std::optional<sockaddr_storage> source = parse_address(family, words[2], *source_port);
    // The destination must be well formed too, though its value is then dropped.
    if (!source || !parse_address(family, words[3], *destination_port))
        return invalid();
    return complete(length, source);
}

// The 12-byte signature; version and command; family and transport; the length of what
// follows; then the addresses and optional fields.
ProxyHeader parse_v2(QByteArrayView bytes)
{
    if (bytes.size() < V2_FIXED_BYTES)
        return incomplete();
    const unsigned char version = byte_at(bytes, 12) >> 4;
    const unsigned char command = byte_at(bytes, 12) & 0xf;
    const unsigned char family = byte_at(bytes, 13) >> 4;
    const unsigned char transport = byte_at(bytes, 13) & 0xf;
    // The length is big-endian: bytes 0x00 0x0C give 12, so the whole header takes 16 + 12 = 28
    // bytes.
    const qsizetype rest = byte_at(bytes, 14) << 8 | byte_at(bytes, 15);
    const qsizetype length = V2_FIXED_BYTES + rest;
    // Checked before waiting for the rest, so a bad or overlong header is refused from its first
    // 16 bytes.
    if (version != V2_VERSION || (command != V2_LOCAL && command != V2_PROXY) ||
        length > ProxyHeader::MAX_BYTES) {
        return invalid();
    }
    if (bytes.size() < length)
        return incomplete();
    // A health check of the balancer's own: whatever else it says does not count.
    if (command == V2_LOCAL)
        return complete(length);
    if (family > V2_UNIX || transport > V2_DGRAM)
        return invalid();
    // Valid, but without an IP stream address to take: the header is skipped and no source given.
    if (transport != V2_STREAM || (family != V2_INET && family != V2_INET6))
        return complete(length);

    const QByteArrayView addresses = bytes.sliced(V2_FIXED_BYTES, rest);
    sockaddr_storage source{};
    if (family == V2_INET) {
        // More bytes than the addresses need are fine, as optional fields may follow; fewer are
        // not.
        if (rest < V2_INET_BYTES)
            return invalid();
        auto& v4 = reinterpret_cast<sockaddr_in&>(source);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, addresses.data(), 4);
        // The port comes after both 4-byte addresses, at offset 8. It is already in network byte
        // order, so unlike in parse_address() there is no htons().
        std::memcpy(&v4.sin_port, addresses.data() + 8, 2);
    } else {
        if (rest < V2_INET6_BYTES)
            return invalid();
        auto& v6 = reinterpret_cast<sockaddr_in6&>(source);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, addresses.data(), 16);
        // Offset 32 skips the two 16-byte addresses.
        std::memcpy(&v6.sin6_port, addresses.data() + 32, 2);
    }
    return complete(length, source);
}

} // namespace

ProxyHeader ProxyHeader::parse(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return incomplete();
    // The two forms differ in their very first byte, so a single byte is enough to tell which one
    // to wait for.
    if (starts_like(bytes, V2_SIGNATURE))
        return bytes.size() < V2_SIGNATURE.size() ? incomplete() : parse_v2(bytes);
    if (starts_like(bytes, V1_PREFIX))
        return bytes.size() < V1_PREFIX.size() ? incomplete() : parse_v1(bytes);
    return invalid();
}
