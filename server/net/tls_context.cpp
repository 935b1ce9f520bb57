// SPDX-License-Identifier: MIT

#include "server/net/tls_context.h"

#include "common/startup_error.h"
#include "common/tls_ciphers.h"

#include <QFile>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t NAME_BYTES = 16;
constexpr std::size_t HMAC_BYTES = 32;

// The TLS library's last reason, emptying its queue.
QString library_reason()
{
    unsigned long error = 0;
    unsigned long last = 0;
    while ((error = ::ERR_get_error()) != 0)
        last = error;
    const char* reason = last ? ::ERR_reason_error_string(last) : nullptr;
    return reason ? QString::fromUtf8(reason) : QStringLiteral("unknown error");
}

QString read_ticket_keys(const QString& path, std::vector<TlsContext::TicketKey>& keys)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the ticket keys %1: %2").arg(path, file.errorString());
    keys.clear();
    int line_number = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++line_number;
        if (line.isEmpty())
            continue;
        const QByteArray bytes = QByteArray::fromHex(line);
        TlsContext::TicketKey key;
        if (line.size() != 2 * qsizetype(key.size()) || bytes.size() != qsizetype(key.size()))
            return QStringLiteral("line %1 of the ticket keys %2 is not 160 hexadecimal digits")
                .arg(line_number)
                .arg(path);
        std::copy(bytes.begin(), bytes.end(), key.begin());
        keys.push_back(key);
    }
    if (keys.empty())
        return QStringLiteral("the ticket keys %1 hold no key").arg(path);
    return QString();
}

// With several keys: seals a new ticket with the first key, or opens one with the key its name
// names. Runs on the event loop's thread, like every use of the keys.
int ticket_key_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt)
{
    const auto& keys = *static_cast<const std::vector<TlsContext::TicketKey>*>(
        SSL_CTX_get_app_data(::SSL_get_SSL_CTX(ssl)));
    const TlsContext::TicketKey* key = nullptr;
    if (encrypt) {
        key = &keys.front();
        std::memcpy(name, key->data(), NAME_BYTES);
        if (::RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1)
            return -1;
    } else {
        const auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& candidate) {
            return std::memcmp(candidate.data(), name, NAME_BYTES) == 0;
        });
        // An unknown key (rotated out, or another deployment's): a full handshake.
        if (found == keys.end())
            return 0;
        key = &*found;
    }
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        ::OSSL_PARAM_construct_octet_string(
            OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->data() + NAME_BYTES), HMAC_BYTES),
        ::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        ::OSSL_PARAM_construct_end(),
    };
    const unsigned char* aes_key = key->data() + NAME_BYTES + HMAC_BYTES;
    if (::EVP_MAC_CTX_set_params(mac, parameters) != 1 ||
        ::EVP_CipherInit_ex(cipher, ::EVP_aes_256_cbc(), nullptr, aes_key, iv, encrypt) != 1)
        return -1;
    // A ticket sealed with an older key is renewed with the current one.
    return !encrypt && key != &keys.front() ? 2 : 1;
}

} // namespace

void TlsContext::Free::operator()(ssl_ctx_st* made) const
{
    ::SSL_CTX_free(made);
}

TlsContext::TlsContext(const Files& files)
    : files(files)
{
    if (const QString failure = load(context, ticket_keys); !failure.isEmpty())
        throw StartupError(failure.toStdString());
}

TlsContext::~TlsContext() = default;

QString TlsContext::reload()
{
    ContextPointer made;
    std::vector<TicketKey> keys;
    const QString failure = load(made, keys);
    if (!failure.isEmpty())
        return failure;
    // Contexts still in use by open connections keep pointing at the keys, which are swapped in
    // place: a ticket sealed before the reload opens after it while its key is in the file.
    ticket_keys.swap(keys);
    context = std::move(made);
    return QString();
}

QString TlsContext::load(ContextPointer& made, std::vector<TicketKey>& keys) const
{
    ::ERR_clear_error();
    if (files.ticket_keys.isEmpty()) {
        // The process's own key, made once: kept across reloads, so that sessions resume.
        if (ticket_keys.empty()) {
            TicketKey key;
            if (::RAND_bytes(key.data(), key.size()) != 1)
                return QStringLiteral("cannot make a ticket key: %1").arg(library_reason());
            keys.push_back(key);
        } else {
            keys = ticket_keys;
        }
    } else if (const QString failure = read_ticket_keys(files.ticket_keys, keys);
               !failure.isEmpty()) {
        return failure;
    }

    made.reset(::SSL_CTX_new(::TLS_server_method()));
    SSL_CTX* tls = made.get();
    if (!tls)
        return QStringLiteral("cannot make a TLS context: %1").arg(library_reason());
    ::SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    ::SSL_CTX_set_cipher_list(tls, TLS12_CIPHERS);
    ::SSL_CTX_set_options(tls, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // A connection waiting for its client holds no buffers; a long response goes out in the
    // slices the event loop writes.
    ::SSL_CTX_set_mode(tls, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Stateless tickets only: no cache of sessions grows in the server.
    ::SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_num_tickets(tls, 1);
    if (keys.size() == 1) {
        // One key: OpenSSL seals and opens the tickets itself, with a digest and a cipher
        // fetched once, where a callback would set them up again for every handshake.
        if (SSL_CTX_set_tlsext_ticket_keys(tls, keys.front().data(),
                                           static_cast<long>(keys.front().size())) != 1)
            return QStringLiteral("cannot use the ticket key: %1").arg(library_reason());
    } else {
        SSL_CTX_set_app_data(tls, const_cast<std::vector<TicketKey>*>(&ticket_keys));
        ::SSL_CTX_set_tlsext_ticket_key_evp_cb(tls, ticket_key_callback);
    }

    // A file that cannot be opened is named with the system's reason, which OpenSSL does not
    // give.
    for (const QString& path : {files.certificate, files.key}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    }
    const QByteArray certificate = files.certificate.toLocal8Bit();
    const QByteArray key = files.key.toLocal8Bit();
    if (::SSL_CTX_use_certificate_chain_file(tls, certificate.constData()) != 1)
        return QStringLiteral("cannot load the certificate %1: %2")
            .arg(files.certificate, library_reason());
    if (::SSL_CTX_use_PrivateKey_file(tls, key.constData(), SSL_FILETYPE_PEM) != 1)
        return QStringLiteral("cannot load the key %1: %2").arg(files.key, library_reason());
    if (::SSL_CTX_check_private_key(tls) != 1)
        return QStringLiteral("the key %1 does not belong to the certificate %2")
            .arg(files.key, files.certificate);
    return QString();
}
