// SPDX-License-Identifier: MIT

#include "tests/support/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serves TLS clients one after another on a thread of its own: handshake, read up to a line feed,
// send the fixed reply, close. The constructor prepares the context and the listening socket
// before it starts the thread, and the destructor joins the thread before it releases them, so
// serve() has both for its whole life. The last request passes to the test under a mutex.
SSL_CTX* server_context(const TlsTestServer::Options& options)
{
    SSL_CTX* context = ::SSL_CTX_new(::TLS_server_method());
    if (!context)
        throw std::runtime_error("cannot make a TLS context");
    // 0 keeps the library's own range of versions. Otherwise the minimum is lowered as well, as it
    // could lie above the wanted maximum and leave no version at all.
    if (options.max_version != 0) {
        // An old protocol needs the lowest security level, and ciphers that it allows.
        ::SSL_CTX_set_security_level(context, 0);
        ::SSL_CTX_set_min_proto_version(context, 0);
        ::SSL_CTX_set_max_proto_version(context, options.max_version);
        ::SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    }
    // The cipher list does not govern TLS 1.3, which has suites of its own; without the cap at 1.2
    // a client could agree on one of those instead. This cap replaces one set from max_version
    // above.
    if (!options.tls12_ciphers.isEmpty()) {
        ::SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        ::SSL_CTX_set_security_level(context, 0);
        // Finite-field Diffie-Hellman needs its group.
        ::SSL_CTX_set_dh_auto(context, 1);
        if (::SSL_CTX_set_cipher_list(context, options.tls12_ciphers.constData()) != 1) {
            ::SSL_CTX_free(context);
            throw std::runtime_error("the test server does not know these cipher suites");
        }
    }
    // The certificate goes first, so that loading the key also checks that the two belong
    // together.
    if (::SSL_CTX_use_certificate_chain_file(context,
                                             options.certificate.toLocal8Bit().constData()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(context, options.key.toLocal8Bit().constData(),
                                      SSL_FILETYPE_PEM) != 1) {
        ::SSL_CTX_free(context);
        throw std::runtime_error("cannot load the test certificate");
    }
    return context;
}

int listen_on(const QString& address_text)
{
    // A colon occurs in IPv6 text such as "::1" but not in dotted IPv4 text.
    const bool six = address_text.contains(u':');
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        // The port stays 0 from the initialisation, in both branches, so the kernel picks a free
        // one that local_port() reads back.
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address_text.toLatin1().constData(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        ::inet_pton(AF_INET, address_text.toLatin1().constData(), &in4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // Tests the descriptor first, so bind() and listen() are not called on a failed socket.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    return fd;
}

quint16 local_port(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The family that the kernel filled in decides which layout holds the port, which comes in
    // network byte order.
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

} // namespace

TlsTestServer::TlsTestServer(const Options& options)
    : options(options)
{
    context = server_context(options);
    try {
        // If this throws, the destructor will not run, so the context is freed here before the
        // exception goes on.
        listener = listen_on(options.address);
    } catch (...) {
        ::SSL_CTX_free(static_cast<SSL_CTX*>(context));
        throw;
    }
    listening_port = local_port(listener);
    // Started last, because serve() uses the context and the listener from its first round.
    thread = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer()
{
    // An idle thread sees this within about 50 ms, the length of one poll. One that is busy
    // finishes its connection first, where each socket read or write can wait up to 10 s.
    stopping = true;
    thread.join();
    ::close(listener);
    ::SSL_CTX_free(static_cast<SSL_CTX*>(context));
}

QByteArray TlsTestServer::last_request() const
{
    // The copy is made under the lock, as serve() may be storing the next request at the same
    // time.
    std::lock_guard lock(mutex);
    return request;
}

void TlsTestServer::serve()
{
    while (!stopping) {
        pollfd ready{listener, POLLIN, 0};
        // Waits in short steps and not in accept(), which would keep the thread from seeing
        // `stopping` until a client came.
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Blocking, with a bound, so that a client that goes quiet cannot hold the server.
        const timeval bound{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        SSL* ssl = ::SSL_new(static_cast<SSL_CTX*>(context));
        ::SSL_set_fd(ssl, connection);
        // A failed handshake counts as neither full nor resumed and leaves the last request as it
        // was.
        if (::SSL_accept(ssl) == 1) {
            (::SSL_session_reused(ssl) ? resumed : full)++;
            QByteArray line;
            char piece[4096];
            int n = 0;
            // A request may arrive in several TLS records, so pieces are joined until a line feed
            // shows up, or until the client closes, fails or times out.
            while (!line.contains('\n') && (n = ::SSL_read(ssl, piece, sizeof piece)) > 0)
                line.append(piece, n);
            {
                // Stored before the reply is written, so a test that has received the reply
                // already finds its request in last_request().
                std::lock_guard lock(mutex);
                request = line.left(line.indexOf('\n'));
            }
            ::SSL_write(ssl, options.reply.constData(), static_cast<int>(options.reply.size()));
            ::SSL_shutdown(ssl);
        }
        ::SSL_free(ssl);
        ::ERR_clear_error();
        ::close(connection);
    }
}
