// SPDX-License-Identifier: MIT

// The limits table of docs/protocol.md against the constants and defaults of the code, row by
// row, so that a limit changed in one place and not the other fails here.

#include "server/auth/login_throttle.h"
#include "server/auth/password_verifier.h"
#include "server/command_line.h"
#include "server/net/connection.h"
#include "server/server_settings.h"
#include "server/service/request.h"
#include "server/store/message_cost.h"

#include <QFile>
#include <QMap>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Builds the text that each documented limit should have from the code's constants and default
// settings, and compares it with the table parsed out of the protocol document. The data function
// pairs a row's name with its expected value, and the test looks that name up in a freshly read
// table. A separate count of the rows catches a documented limit that has no data row here. The
// comparison is by exact text, so rewording a row in the document needs the same change here.
constexpr qint64 MIB = 1024 * 1024;

// The rows of the table under "## Limits": its first column to its second.
QMap<QString, QString> limits_table()
{
    // The source directory is compiled in, so the working directory of the test does not matter.
    QFile file(QStringLiteral(MURMELO_SOURCE_DIR "/docs/protocol.md"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read docs/protocol.md");
    const QString text = QString::fromUtf8(file.readAll());
    // The line feeds around the heading match it only as a whole line. The search for the end
    // starts one character later, so that it does not find this heading again. Both headings must
    // exist, since the slice below needs valid positions.
    const qsizetype start = text.indexOf(u"\n## Limits\n"_s);
    const qsizetype end = text.indexOf(u"\n## "_s, start + 1);
    QMap<QString, QString> rows;
    for (const QString& line : text.sliced(start, end - start).split(u'\n')) {
        const QStringList cells = line.split(u" | "_s);
        // A line "| a | b | c |" splits into "| a", "b" and "c |", hence three cells for a row of
        // three columns; the heading row is left out by its text.
        if (!line.startsWith(u"| "_s) || cells.size() != 3 || line.startsWith(u"| limit |"_s))
            continue;
        // Drops the leading "| " from the name. A name that occurs twice would keep only its last
        // row and count once.
        rows.insert(cells[0].sliced(2), cells[1]);
    }
    return rows;
}

} // namespace

class TestDocumentedLimits : public QObject
{
    Q_OBJECT

private slots:
    void every_limit_is_the_codes_data();
    void every_limit_is_the_codes();
    void every_row_is_checked();
};

void TestDocumentedLimits::every_limit_is_the_codes_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("value");

    // Default-constructed objects supply the values, so the table is held to the defaults and not
    // to a configured server.
    const ServerSettings settings;
    const PasswordVerifier::Limits checks;
    const CommandLine defaults;
    QTest::newRow("request") << u"request line"_s
                             << u"%1 KiB, without its line feed"_s.arg(MAX_REQUEST_BYTES / 1024);
    // The timeout counts milliseconds: 30000 would read as 30 seconds.
    QTest::newRow("idle") << u"time to send the request, and any later step without progress"_s
                          << u"%1 seconds (`--idle-timeout`)"_s.arg(settings.idle_timeout.count() /
                                                                    1000);
    QTest::newRow("connections") << u"connections open at once"_s
                                 << u"%1 (`--max-connections`)"_s.arg(settings.max_connections);
    QTest::newRow("connections per address")
        << u"connections open at once from one client address (an IPv6 client by its /64)"_s
        << u"%1 (`--max-connections-per-address`)"_s.arg(settings.max_connections_per_address);
    QTest::newRow("checks per address")
        << u"password checks under way for one client address"_s
        << u"%1 (`--max-logins-per-address`)"_s.arg(settings.max_logins_per_address);
    QTest::newRow("checks waiting")
        << u"password checks waiting for a worker"_s
        << u"%1, and %2 more from addresses where the username has logged in before"_s
               .arg(checks.queue)
               .arg(checks.known_queue);
    QTest::newRow("guessing")
        << u"password guessing"_s
        << u"waits of %1 s doubling up to %2 min after %3 failures in a row per username and "
           u"address (see the README)"_s.arg(LoginThrottle::FIRST_WAIT.count())
               .arg(LoginThrottle::LONGEST_WAIT.count() / 60)
               .arg(LoginThrottle::FREE_FAILURES);
    QTest::newRow("queued") << u"bytes of responses waiting to be written"_s
                            << u"%1 MiB (`--max-queued-mib`)"_s.arg(settings.max_queued_bytes /
                                                                    MIB);
    QTest::newRow("message") << u"message text"_s << u"%1 characters"_s.arg(MAX_MESSAGE_CHARACTERS);
    // The row's name contains a constant too, so a change of MESSAGE_ROW_BYTES shows as a missing
    // row and not as a different value.
    QTest::newRow("stored")
        << u"what the messages of one account cost, over all its conversations: each its UTF-8 "
           u"text, %1 bytes of database and its record in a fetch reply with the \", \" before "
           u"it"_s.arg(MESSAGE_ROW_BYTES)
        << u"%1 MiB (`--max-stored-mib`)"_s.arg(defaults.max_stored_bytes / MIB);
    QTest::newRow("conversation")
        << u"the records of one conversation's messages in a fetch reply, with the \", \" before "
           u"each"_s
        << u"%1 MiB, so that a full reply stays within the client's %2 MiB"_s
               .arg(MAX_CONVERSATION_REPLY_BYTES / MIB)
               .arg(CLIENT_RESPONSE_BYTES / MIB);
}

void TestDocumentedLimits::every_limit_is_the_codes()
{
    QFETCH(QString, limit);
    QFETCH(QString, value);
    const QMap<QString, QString> table = limits_table();
    // Checked first because value() gives an empty string for a missing name, which would hide the
    // reason for the failure.
    QVERIFY2(table.contains(limit), qPrintable(u"no row \"%1\""_s.arg(limit)));
    QCOMPARE(table.value(limit), value);
}

void TestDocumentedLimits::every_row_is_checked()
{
    // A row that no longer stands for a limit of the code has no place in the table.
    QCOMPARE(limits_table().size(), 11);
}

QTEST_APPLESS_MAIN(TestDocumentedLimits)
#include "test_documented_limits.moc"
