// SPDX-License-Identifier: MIT

#include "common/startup_error.h"
#include "server/net/tls_context.h"
#include "tests/support/test_certificates.h"

#include <QFile>
#include <QTest>

#include <openssl/ssl.h>

namespace {

// Stateless deleters let these pointers be built from a raw pointer alone, and let a
// SessionPointer start out empty, which is how each test begins before its first handshake.
struct FreeSsl
{
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
};
using SslPointer = std::unique_ptr<SSL, FreeSsl>;
struct FreeSession
{
    void operator()(SSL_SESSION* session) const { ::SSL_SESSION_free(session); }
};
using SessionPointer = std::unique_ptr<SSL_SESSION, FreeSession>;

// A client that trusts the test authority, with its sessions.
struct TestClient
{
    // With SSL_VERIFY_PEER the client breaks off a handshake whose certificate does not chain to
    // `authority`, so a completed one also vouches for the certificate the server presented.
    explicit TestClient(const QString& authority)
        : context(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free)
    {
        ::SSL_CTX_load_verify_locations(context.get(), authority.toLocal8Bit().constData(),
                                        nullptr);
        ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    }

    // One handshake in memory with `server`, and a byte each way so that the tickets arrive:
    // whether it resumed `session`, with the session to resume next time.
    bool handshake(SSL_CTX* server, SessionPointer& session)
    {
        SslPointer client_side(::SSL_new(context.get()));
        SslPointer server_side(::SSL_new(server));
        // SSL_set_bio hands each end of the pair to its SSL object, which frees it. Passing the
        // same end for reading and writing uses up one reference, so nothing here may free the
        // BIOs again.
        BIO* client_bio = nullptr;
        BIO* server_bio = nullptr;
        ::BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        ::SSL_set_bio(client_side.get(), client_bio, client_bio);
        ::SSL_set_bio(server_side.get(), server_bio, server_bio);
        ::SSL_set1_host(client_side.get(), "localhost");
        // An empty `session` means a full handshake. A set one is only offered, and the server
        // decides whether it can open the ticket.
        if (session)
            ::SSL_set_session(client_side.get(), session.get());
        ::SSL_set_connect_state(client_side.get());
        ::SSL_set_accept_state(server_side.get());
        // Both ends run in one thread, so each call goes as far as the bytes at hand allow and
        // then returns. In TLS 1.3 the first round carries the hello and the server's answer, and
        // the second finishes both sides. The bound ends the loop when a handshake fails.
        for (int step = 0; step < 20; ++step) {
            const int client_done = ::SSL_do_handshake(client_side.get());
            const int server_done = ::SSL_do_handshake(server_side.get());
            if (client_done == 1 && server_done == 1)
                break;
        }
        // TLS 1.3 tickets follow the handshake, and the client takes them in only while reading.
        // Without this byte the session fetched below could not be resumed.
        char byte = 'x';
        ::SSL_write(server_side.get(), &byte, 1);
        ::SSL_read(client_side.get(), &byte, 1);
        const bool resumed = ::SSL_session_reused(client_side.get()) == 1;
        // SSL_get1_session adds a reference, so the session outlives the connection. The shutdown
        // after it matters too: OpenSSL marks the session of a connection freed without one as not
        // resumable.
        session.reset(::SSL_get1_session(client_side.get()));
        ::SSL_shutdown(client_side.get());
        return resumed;
    }

    // The deleter is a function pointer, so the constructor has to supply it along with the
    // context.
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context;
};

// Gives the reason why `files` do not load, or an empty string when they do. Only StartupError
// counts as a refusal; another exception reaches the test.
QString load_failure(const TlsContext::Files& files)
{
    try {
        TlsContext context(files);
    } catch (const StartupError& error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

// Replaces the whole file. It is closed on return, so a reload straight afterwards reads the
// complete contents. A failed QVERIFY leaves this helper only, and the calling test runs on.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

// The certificates and ticket files are made once and shared by all tests, so a test that changes
// a certificate or key works on copies.
class TestTlsContext : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refuses_files_that_do_not_load_data();
    void refuses_files_that_do_not_load();
    void keeps_the_old_files_when_new_ones_fail();
    void resumes_sessions_across_a_reload();
    void resumes_sessions_of_another_instance_with_shared_keys();

private:
    // Usable once initTestCase has run. The name need not exist: the rows for missing files rely
    // on that.
    QString file(const char* name) const { return certificates->path(QString::fromLatin1(name)); }

    std::unique_ptr<TestCertificates> certificates;
};

void TestTlsContext::initTestCase()
{
    certificates = std::make_unique<TestCertificates>();
    // One key a line, and the order counts: the first seals new tickets, while the others only
    // open old ones.
    write_file(file("tickets"), QByteArray(160, 'a') + "\n" + QByteArray(160, 'b') + "\n");
    write_file(file("bad-tickets"), "abc\n");
    write_file(file("not-pem"), "hello\n");
}

void TestTlsContext::refuses_files_that_do_not_load_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("tickets");
    QTest::addColumn<QString>("failure"); // the start of the reason; empty: loads

    QTest::newRow("good") << file("server.pem") << file("server.key") << QString() << QString();
    QTest::newRow("good with shared tickets")
        << file("server.pem") << file("server.key") << file("tickets") << QString();
    QTest::newRow("missing certificate")
        << file("none.pem") << file("server.key") << QString() << QStringLiteral("cannot read");
    QTest::newRow("certificate not PEM") << file("not-pem") << file("server.key") << QString()
                                         << QStringLiteral("cannot load the certificate");
    QTest::newRow("key not PEM") << file("server.pem") << file("not-pem") << QString()
                                 << QStringLiteral("cannot load the key");
    // Both files are well formed here, but the key belongs to another certificate. The mismatch is
    // reported against the key.
    QTest::newRow("another certificate's key")
        << file("server.pem") << file("renewed.key") << QString()
        << QStringLiteral("cannot load the key");
    QTest::newRow("ticket keys malformed")
        << file("server.pem") << file("server.key") << file("bad-tickets")
        << QStringLiteral("line 1 of the ticket keys");
    QTest::newRow("ticket keys missing") << file("server.pem") << file("server.key") << file("none")
                                         << QStringLiteral("cannot read");
}

void TestTlsContext::refuses_files_that_do_not_load()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, tickets);
    QFETCH(QString, failure);
    // The members are given in the order certificate, key, tickets; an empty ticket path means no
    // shared keys.
    const QString reason = load_failure({certificate, key, tickets});
    if (failure.isEmpty())
        QCOMPARE(reason, QString());
    else
        QVERIFY2(reason.startsWith(failure), qPrintable(reason));
}

void TestTlsContext::keeps_the_old_files_when_new_ones_fail()
{
    // Copies, because the test replaces them and other tests still need the originals. QFile::copy
    // does not overwrite, hence each remove before a copy.
    const QString live_certificate = file("live.pem");
    const QString live_key = file("live.key");
    QVERIFY(QFile::copy(file("server.pem"), live_certificate));
    QVERIFY(QFile::copy(file("server.key"), live_key));
    TlsContext context({live_certificate, live_key, QString()});
    SSL_CTX* const first = context.get();

    // A renewal that brings a certificate without its key.
    QVERIFY(QFile::remove(live_certificate));
    QVERIFY(QFile::copy(file("renewed.pem"), live_certificate));
    // Unlike the constructor, which throws, reload returns its reason, and an empty one means
    // success. After a failure the context in use must be the very same object.
    const QString reason = context.reload();
    QVERIFY2(!reason.isEmpty(), "a certificate without its key loaded");
    QCOMPARE(context.get(), first);

    QVERIFY(QFile::remove(live_key));
    QVERIFY(QFile::copy(file("renewed.key"), live_key));
    QCOMPARE(context.reload(), QString());
    QVERIFY(context.get() != first);
    SessionPointer session;
    TestClient client(file("ca.pem"));
    // The client accepting the renewed pair shows that the new context really serves, not just
    // that the pointer changed.
    QVERIFY(!client.handshake(context.get(), session));
    QVERIFY(session);
}

void TestTlsContext::resumes_sessions_across_a_reload()
{
    TlsContext context({file("server.pem"), file("server.key"), QString()});
    TestClient client(file("ca.pem"));
    SessionPointer session;
    QVERIFY(!client.handshake(context.get(), session));
    QVERIFY(client.handshake(context.get(), session));
    QCOMPARE(context.reload(), QString());
    // The ticket offered here was issued before the reload. With no ticket file, it opens only if
    // the reload carried the keys over.
    QVERIFY(client.handshake(context.get(), session));
}

void TestTlsContext::resumes_sessions_of_another_instance_with_shared_keys()
{
    TlsContext one({file("server.pem"), file("server.key"), file("tickets")});
    TlsContext other({file("server.pem"), file("server.key"), file("tickets")});
    TlsContext stranger({file("server.pem"), file("server.key"), QString()});
    TestClient client(file("ca.pem"));
    SessionPointer session;
    QVERIFY(!client.handshake(one.get(), session));
    QVERIFY(client.handshake(other.get(), session));
    // Keys of its own open no ticket of the others.
    QVERIFY(!client.handshake(stranger.get(), session));

    // Rotation: a new first key seals, the old one still opens.
    write_file(file("tickets"), QByteArray(160, 'c') + "\n" + QByteArray(160, 'a') + "\n");
    // `one` has not reloaded and still holds a and b. The session offered comes from `stranger`,
    // so this is a full handshake, and it leaves a ticket sealed with a.
    QVERIFY(!client.handshake(one.get(), session));
    // `other` now holds c and a, so it opens that ticket with its second key.
    QCOMPARE(other.reload(), QString());
    QVERIFY(client.handshake(other.get(), session));
}

QTEST_APPLESS_MAIN(TestTlsContext)
#include "test_tls_context.moc"
