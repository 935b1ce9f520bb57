// SPDX-License-Identifier: MIT

#include "server/net/listener.h"

#include "common/startup_error.h"
#include "common/system_error.h"
#include "server/client_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>

namespace {

// Opens a listening TCP socket on a given address and port and takes connections from it. The
// constructor resolves the address, then creates, binds and listens in that order; a failure at
// any of these steps ends in a StartupError through fail(). Last it records the bound address,
// which listening_at() turns into text.
struct AddressListDeleter
{
    void operator()(addrinfo* addresses) const { ::freeaddrinfo(addresses); }
};

[[noreturn]] void fail(const QString& address, quint16 port, const QString& why)
{
    throw StartupError(QStringLiteral("Cannot listen on %1 port %2: %3")
                           .arg(address)
                           .arg(port)
                           .arg(why)
                           .toStdString());
}

} // namespace

Listener::Listener(const QString& address, quint16 port)
{

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(address.toUtf8().constData(),
                                     QByteArray::number(port).constData(), &hints, &found);
    if (status != 0)
        fail(address, port, QString::fromLocal8Bit(gai_strerror(status)));
    // Owned from here on, so the list is freed even when fail() throws below.
    const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);

    socket.reset(::socket(addresses->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.is_open())
        fail(address, port, system_error_text(errno));
    // Must be set before bind(): it lets a restarted server take the port while old connections on
    // it linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(socket.get(), addresses->ai_addr, addresses->ai_addrlen) < 0 ||
        ::listen(socket.get(), SOMAXCONN) < 0) {
        fail(address, port, system_error_text(errno));
    }
    // With port 0 the system picks the port, so the real one has to be asked for.
    socklen_t length = sizeof bound;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
}

QString Listener::listening_at() const
{
    QByteArray text;
    append_address(text, bound);
    return QString::fromLatin1(text);
}

FileDescriptor Listener::accept(sockaddr_storage& client) const
{
    socklen_t length = sizeof client;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are given again.
    return FileDescriptor(::accept4(socket.get(), reinterpret_cast<sockaddr*>(&client), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
}
