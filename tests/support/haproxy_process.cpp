// SPDX-License-Identifier: MIT

#include "tests/support/haproxy_process.h"

#include "tests/support/raw_connection.h"
#include "tests/support/socket_addresses.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Writes an HAProxy configuration for a list of loopback servers, starts haproxy with it and holds
// the constructor until a probe is answered through it, in plain TCP or over TLS. The port is
// chosen first, since both the configuration and the probe need it. The configuration stays in the
// temporary folder while the process runs, and the destructor ends the process before that folder
// goes.
QString haproxy_program()
{
    const QString found = QStandardPaths::findExecutable(u"haproxy"_s);
    if (!found.isEmpty())
        return found;
    // Given explicit paths, findExecutable() looks only there; an ordinary user's PATH often lacks
    // the sbin directories.
    return QStandardPaths::findExecutable(u"haproxy"_s, {u"/usr/sbin"_s, u"/usr/local/sbin"_s});
}

// One exchange over TLS, trusting any certificate: only whether HAProxy answers counts.
bool answers_over_tls(quint16 port, const QByteArray& probe)
{
    const std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(
        ::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(::SSL_new(context.get()), &::SSL_free);
    // Bounds each receive, in the handshake as in the read, at two seconds, so that a silent peer
    // cannot hold up the constructor's loop for good.
    const timeval bound{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    char reply[256];
    // The chain stops at the first step that fails, so each step can rely on the ones before it.
    const bool answered =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::SSL_set_fd(ssl.get(), fd) == 1 && ::SSL_connect(ssl.get()) == 1 &&
        ::SSL_write(ssl.get(), probe.constData(), static_cast<int>(probe.size())) > 0 &&
        ::SSL_read(ssl.get(), reply, sizeof reply) > 0;
    ::ERR_clear_error();
    ::close(fd);
    return answered;
}

bool answers(quint16 port, const QByteArray& probe, bool tls)
{
    if (tls)
        return answers_over_tls(port, probe);
    try {
        return !RawConnection::exchange(port, probe).isEmpty();
    } catch (const std::runtime_error&) {
        // Counts as "not yet", so that the constructor tries again.
        return false;
    }
}

} // namespace

quint16 free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address();
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

HaproxyProcess::HaproxyProcess(const QList<quint16>& server_ports, const QByteArray& probe,
                               const QString& tls_bundle, const QList<quint16>& agent_ports)
    : listening_port(free_loopback_port())
{
    QString config = uR"(global
    maxconn 2000
defaults
    mode tcp
    timeout connect 1s
    timeout client 10s
    timeout server 10s
    retries 3
    option redispatch 1
frontend chat
    bind 127.0.0.1:%1%2
    default_backend servers
backend servers
    balance roundrobin
    option tcp-check
    tcp-check connect
)"_s.arg(listening_port)
                         .arg(tls_bundle.isEmpty() ? QString() : u" ssl crt "_s + tls_bundle);
    for (qsizetype i = 0; i < server_ports.size(); ++i) {
        // One failed check takes a server out (`fall 1`), while coming back takes two good ones in
        // a row (`rise 2`), 200 ms apart.
        config +=
            u"    server s%1 127.0.0.1:%2 send-proxy-v2 check inter 200ms fall 1 rise 2"_s.arg(i)
                .arg(server_ports[i]);
        if (i < agent_ports.size())
            config += u" agent-check agent-port %1 agent-inter 500ms"_s.arg(agent_ports[i]);
        config += u'\n';
    }
    // As deploy/haproxy.cfg: when every agent says "down", the same servers without their
    // agents, so that each request is refused in words rather than dropped.
    if (!agent_ports.isEmpty())
        config += u"    option allbackups\n"_s;
    // Counts over the agents but reads `server_ports`, so there must not be more agent ports than
    // servers.
    for (qsizetype i = 0; i < agent_ports.size(); ++i) {
        config +=
            u"    server r%1 127.0.0.1:%2 send-proxy-v2 check inter 200ms fall 1 rise 2 backup\n"_s
                .arg(i)
                .arg(server_ports[i]);
    }
    QFile file(folder.filePath(u"haproxy.cfg"_s));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        throw std::runtime_error("cannot write haproxy.cfg");
    // Closing flushes the text to disk, where haproxy reads it.
    file.close();

    const QString program = haproxy_program();
    if (program.isEmpty())
        throw std::runtime_error("haproxy is not installed");
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child before haproxy does: the kernel then kills haproxy when the thread that
    // started it dies, so a crashed test leaves none behind.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // `-db` keeps haproxy in the foreground, so that `process` stands for haproxy itself and can
    // stop it.
    process.start(program, {u"-db"_s, u"-f"_s, file.fileName()});
    if (!process.waitForStarted())
        throw std::runtime_error("cannot start haproxy");
    QElapsedTimer waited;
    waited.start();
    // The answer has to come from a server behind haproxy, so at least one must already be serving
    // when this object is made.
    while (!answers(listening_port, probe, !tls_bundle.isEmpty())) {
        if (process.state() == QProcess::NotRunning || waited.elapsed() > 10000)
            throw std::runtime_error("haproxy did not start: " + process.readAll().toStdString());
        QThread::msleep(20);
    }
}

HaproxyProcess::~HaproxyProcess()
{
    process.terminate();
    // SIGTERM first, then SIGKILL after five seconds; the last wait makes sure that haproxy is
    // gone before the members are destroyed.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}
