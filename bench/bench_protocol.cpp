// SPDX-License-Identifier: MIT

// The protocol layer on its own: writing request lines, reading fetch responses, and one
// exchange on loopback against the same exchange made by a bare POSIX-socket client.
#include "bench/bare_client.h"
#include "bench/minimal_server.h"
#include "bench/sample_conversation.h"
#include "protocol/chat_client.h"
#include "protocol/fetch_response.h"
#include "protocol/message_record.h"
#include "protocol/response.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

Payload sample_send()
{
    return {{QStringLiteral("action"), QStringLiteral("send")},
            {QStringLiteral("username"), QStringLiteral("tolvane")},
            {QStringLiteral("password"), QStringLiteral("harbor-tide-9052")},
            {QStringLiteral("recipient"), QStringLiteral("mosswren58")},
            {QStringLiteral("text"), QStringLiteral("Grüße! See you at the \"harbour\" at 7/8, "
                                                    "bring the lantern 🙂")}};
}

void request_line_write(benchmark::State& state)
{
    const Payload payload = sample_send();
    for (auto _ : state)
        benchmark::DoNotOptimize(request_line(payload));
    state.SetBytesProcessed(state.iterations() * request_line(payload).size());
}
BENCHMARK(request_line_write);

// The floor: copying the finished bytes into a new buffer of the same size.
void request_line_copy_floor(benchmark::State& state)
{
    const QByteArray line = request_line(sample_send());
    for (auto _ : state) {
        QByteArray copy(line.size(), Qt::Uninitialized);
        std::memcpy(copy.data(), line.constData(), line.size());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(request_line_copy_floor);

void fetch_response_parse(benchmark::State& state)
{
    const QByteArray response = sample_fetch_response(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(read_message_records(response));
    state.SetBytesProcessed(state.iterations() * response.size());
    state.counters["bytes"] = double(response.size());
}
BENCHMARK(fetch_response_parse)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void fetch_response_parse_fast(benchmark::State& state)
{
    const QByteArray response = sample_fetch_response(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_fetch_response(response));
    state.SetBytesProcessed(state.iterations() * response.size());
}
BENCHMARK(fetch_response_parse_fast)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

const QByteArray ping_reply = "{\"ok\": true}\n";

void exchange_murmelo(benchmark::State& state)
{
    MinimalServer server(ping_reply);
    SERVER_HOST = QStringLiteral("127.0.0.1");
    SERVER_PORT = server.port();
    for (auto _ : state)
        ping_server(QStringLiteral("tolvane"), QStringLiteral("harbor-tide-9052"));
}
BENCHMARK(exchange_murmelo)->Unit(benchmark::kMicrosecond);

// The same exchange with nothing but system calls: connect, send, receive to the line feed,
// close. The reference for the client's own overhead.
void exchange_bare_posix(benchmark::State& state)
{
    MinimalServer server(ping_reply);
    const BareClient client(server.port());
    const QByteArray line =
        request_line({{QStringLiteral("action"), QStringLiteral("ping")},
                      {QStringLiteral("username"), QStringLiteral("tolvane")},
                      {QStringLiteral("password"), QStringLiteral("harbor-tide-9052")}});
    for (auto _ : state) {
        if (!client.exchange(line))
            state.SkipWithError("connect failed");
    }
}
BENCHMARK(exchange_bare_posix)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
