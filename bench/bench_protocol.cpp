// SPDX-License-Identifier: MIT

// The protocol layer on its own: writing request lines, reading fetch responses, and (with
// --exchange) one exchange on loopback against the same exchange made by a bare POSIX-socket
// client.
#include "app/settings.h"
#include "bench/bare_client.h"
#include "bench/minimal_server.h"
#include "bench/sample_conversation.h"
#include "protocol/chat_client.h"
#include "protocol/fetch_response.h"
#include "protocol/message_record.h"
#include "protocol/response.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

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

// One exchange on loopback, the client's against a bare POSIX client's. Run alone with
// --exchange: the two alternate exchange by exchange, the one that goes first changing from
// pair to pair, and each is timed on its own. On a shared machine an exchange that another
// process preempts takes many times as long; the medians leave those out, and a burst of load
// falls on both sides alike. Prints the medians as lines of "name<TAB>value<TAB>unit".
constexpr int EXCHANGE_PAIRS = 5001;
constexpr int WARM_UP_EXCHANGES = 500;

double quantile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[size_t(fraction * double(values.size() - 1))];
}

template <typename Exchange> double microseconds_for(Exchange exchange)
{
    const auto start = std::chrono::steady_clock::now();
    exchange();
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count();
}

int measure_exchange()
{
    MinimalServer server(ping_reply);
    SERVER_HOST = QStringLiteral("127.0.0.1");
    SERVER_PORT = server.port();
    const BareClient client(server.port());
    const QByteArray line =
        request_line({{QStringLiteral("action"), QStringLiteral("ping")},
                      {QStringLiteral("username"), QStringLiteral("tolvane")},
                      {QStringLiteral("password"), QStringLiteral("harbor-tide-9052")}});
    const auto murmelo = [] {
        ping_server(server_endpoint(), QStringLiteral("tolvane"),
                    QStringLiteral("harbor-tide-9052"));
    };
    const auto bare = [&] {
        if (!client.exchange(line))
            throw std::runtime_error("the bare client could not connect");
    };
    for (int i = 0; i < WARM_UP_EXCHANGES; ++i) {
        murmelo();
        bare();
    }

    std::vector<double> murmelo_us;
    std::vector<double> bare_us;
    std::vector<double> ratios;
    for (int pair = 0; pair < EXCHANGE_PAIRS; ++pair) {
        if (pair % 2 == 0) {
            murmelo_us.push_back(microseconds_for(murmelo));
            bare_us.push_back(microseconds_for(bare));
        } else {
            bare_us.push_back(microseconds_for(bare));
            murmelo_us.push_back(microseconds_for(murmelo));
        }
        ratios.push_back(murmelo_us.back() / bare_us.back());
    }
    const double murmelo_median = quantile(murmelo_us, 0.5);
    const double bare_median = quantile(bare_us, 0.5);
    std::printf("exchange_murmelo_us\t%.3f\tµs\n", murmelo_median);
    std::printf("exchange_bare_posix_us\t%.3f\tµs\n", bare_median);
    std::printf("exchange_ratio\t%.4f\tratio\n", murmelo_median / bare_median);
    std::printf("exchange_pair_ratio_median\t%.4f\tratio\n", quantile(ratios, 0.5));
    std::printf("exchange_pair_ratio_q1\t%.4f\tratio\n", quantile(ratios, 0.25));
    std::printf("exchange_pair_ratio_q3\t%.4f\tratio\n", quantile(ratios, 0.75));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--exchange") == 0) {
        try {
            return measure_exchange();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench_protocol: %s\n", error.what());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
