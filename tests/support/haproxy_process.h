// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

// HAProxy in TCP mode on a free loopback port in front of the servers on the given loopback
// ports, balancing round robin with the health checks of deploy/haproxy.cfg and passing each
// client's address on in a PROXY protocol version 2 header. With `tls_bundle` (a PEM file of
// the certificate, its chain and its key) HAProxy ends TLS for the servers behind it. Ready
// once a request line, `probe`, gets an answer through it; stopped on destruction. Throws
// std::runtime_error when HAProxy is missing or does not come up.
//
// With `agent_ports`, one for each server, HAProxy also asks each server's agent port every
// 500 ms whether to keep it in service (an agent check: a line "up" or "down"); when all say
// "down", it sends the requests to all of them anyway, as backup servers.
class HaproxyProcess
{
public:
    HaproxyProcess(const QList<quint16>& server_ports, const QByteArray& probe,
                   const QString& tls_bundle = {}, const QList<quint16>& agent_ports = {});
    ~HaproxyProcess();
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    quint16 port() const { return listening_port; }

private:
    QTemporaryDir folder;
    QProcess process;
    quint16 listening_port;
};

// A loopback TCP port that was free a moment ago.
quint16 free_loopback_port();
