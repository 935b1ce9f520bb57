// SPDX-License-Identifier: MIT

#include "server/service_manager.h"

#include "server/file_descriptor.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

void tell_service_manager(QByteArrayView state)
{
    // The protocol of sd_notify(3): one datagram to the socket the manager names, a path or,
    // after "@", an abstract name.
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (!socket_name)
        return;
    const size_t length = std::strlen(socket_name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((socket_name[0] != '/' && socket_name[0] != '@') || length >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socket_name, length);
    if (socket_name[0] == '@')
        address.sun_path[0] = '\0';
    const FileDescriptor manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!manager.is_open())
        return;
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // A manager that is gone changes nothing about serving.
    (void)::sendto(manager.get(), state.data(), static_cast<size_t>(state.size()), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), address_length);
}
