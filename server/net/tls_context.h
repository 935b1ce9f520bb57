// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <array>
#include <memory>
#include <vector>

struct ssl_ctx_st;

// The server's side of TLS: the certificate with its chain and key, TLS 1.2 or newer with a
// modern cipher list, and stateless session tickets, so that a client polling once a second
// resumes its session with an abbreviated handshake.
//
// The keys that seal the tickets are the process's own, made at start, unless a ticket-key
// file is given: then every instance that reads the same file resumes the sessions of the
// others. The file holds one key a line, 80 bytes written as 160 hexadecimal digits
// (`openssl rand -hex 80`); the first seals new tickets, every one opens tickets.
//
// reload() re-reads the files for new connections; connections already open keep the context
// they began with. Files that do not load leave the old ones in force.
class TlsContext
{
public:
    struct Files
    {
        QString certificate;
        QString key;
        // Empty: keys of the process's own.
        QString ticket_keys;
    };

    // Throws StartupError saying why the files do not load.
    explicit TlsContext(const Files& files);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Re-reads the files: an empty text on success, or why they do not load, the old ones
    // staying in force.
    QString reload();

    // The context for the next connection.
    ssl_ctx_st* get() const { return context.get(); }

    // 16 bytes of name, 32 of HMAC key and 32 of AES key.
    using TicketKey = std::array<unsigned char, 80>;

private:
    struct Free
    {
        void operator()(ssl_ctx_st* context) const;
    };
    using ContextPointer = std::unique_ptr<ssl_ctx_st, Free>;

    // A new context and ticket keys from the files, or why they do not load.
    QString load(ContextPointer& made, std::vector<TicketKey>& keys) const;

    Files files;
    ContextPointer context;
    std::vector<TicketKey> ticket_keys;
};
