// SPDX-License-Identifier: MIT

#include "bench/load_series.h"

#include <algorithm>
#include <cstdio>

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void LoadSeries::add(const LoadResult& result)
{
    rps_values.push_back(result.requests_per_second());
    p50_values.push_back(result.latency_ms(0.50));
    p99_values.push_back(result.latency_ms(0.99));
}

void LoadSeries::print(const QByteArray& name) const
{
    std::printf("%s_rps\t%.3f\trequests/s\n", name.constData(), rps());
    std::printf("%s_p50_ms\t%.3f\tms\n", name.constData(), p50_ms());
    std::printf("%s_p99_ms\t%.3f\tms\n", name.constData(), p99_ms());
}
