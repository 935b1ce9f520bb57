// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "tests/support/server_process.h"

#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

// Puts one server under simultaneous load and checks that no request fails and no message is lost
// or reordered. Fifty threads share ten accounts, so five clients log in as the same user at once,
// and each thread mixes sends, pings and fetches. Failures are gathered under a mutex while the
// threads run and judged after they are joined. The conversations are then fetched one by one and
// compared with what each client must have sent.
class TestServerLoad : public QObject
{
    Q_OBJECT

private slots:
    void serves_many_clients_at_once_without_a_failure();
};

void TestServerLoad::serves_many_clients_at_once_without_a_failure()
{
    constexpr int USERS = 10;
    constexpr int CLIENTS = 50;
    constexpr int REQUESTS_PER_CLIENT = 60;
    // Every tenth request of a client is a send, the rest mostly fetches.
    constexpr int SEND_EVERY = 10;

    QList<User> users;
    for (int i = 0; i < USERS; ++i)
        users.append({u"user%1"_s.arg(i), u"password %1"_s.arg(i), u"User %1"_s.arg(i)});
    // All the clients come from one address, and their first logins come at once.
    ServerProcess server(users, {u"--max-logins-per-address"_s, QString::number(CLIENTS)});
    server.use();

    std::atomic<int> failures = 0;
    std::mutex mutex;
    QStringList failure_texts;
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
        // The index is captured by value, since the loop goes on changing it while the thread
        // runs; the rest is shared by reference and outlives the threads because they are joined
        // below.
        clients.emplace_back([&, client] {
            const User& me = users[client % USERS];
            const QString& peer = users[(client + 1) % USERS].username;
            for (int request = 0; request < REQUESTS_PER_CLIENT; ++request) {
                try {
                    if (request % SEND_EVERY == 0)
                        post_message(server_endpoint(), me.username, me.password, peer,
                                     u"client %1 message %2"_s.arg(client).arg(request));
                    else if (request % SEND_EVERY == 5)
                        ping_server(server_endpoint(), me.username, me.password);
                    else
                        fetch_messages(server_endpoint(), me.username, me.password, peer);
                } catch (const ChatClientError& error) {
                    // A failure is recorded instead of checked here: QVERIFY would only return
                    // from the lambda.
                    ++failures;
                    const std::lock_guard lock(mutex);
                    failure_texts << error.text();
                }
            }
        });
    }
    // Joined before the check below, which can return early: destroying a thread that is still
    // joinable ends the program.
    for (std::thread& client : clients)
        client.join();

    QVERIFY2(failures == 0, qPrintable(failure_texts.join(u"\n"_s)));

    // Every send arrived, and each client's messages stand in the order it sent them.
    for (int client = 0; client < USERS; ++client) {
        const User& me = users[client];
        const MessageRecords records = fetch_messages(server_endpoint(), me.username, me.password,
                                                      users[(client + 1) % USERS].username);
        // Clients 3, 13, 23, 33 and 43 all write as user3 to user4, so this conversation holds 30
        // messages, six from each.
        for (int sender = client; sender < CLIENTS; sender += USERS) {
            QStringList expected;
            for (int request = 0; request < REQUESTS_PER_CLIENT; request += SEND_EVERY)
                expected << u"client %1 message %2"_s.arg(sender).arg(request);
            QStringList found;
            for (const MessageRecord& record : records) {
                const QString text = record.text.text();
                // The blank after the number keeps client 1 from matching the messages of client
                // 11.
                if (text.startsWith(u"client %1 "_s.arg(sender)))
                    found << text;
            }
            QCOMPARE(found, expected);
        }
    }
}

QTEST_GUILESS_MAIN(TestServerLoad)
#include "test_server_load.moc"
