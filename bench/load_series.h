// SPDX-License-Identifier: MIT

#pragma once

#include "bench/load_generator.h"

#include <QByteArray>

#include <vector>

// The median of `values`; 0 when there are none.
double median(std::vector<double> values);

// The figures of one kind of load run over the rounds of a benchmark.
class LoadSeries
{
public:
    void add(const LoadResult& result);

    double rps() const { return median(rps_values); }
    double p50_ms() const { return median(p50_values); }
    double p99_ms() const { return median(p99_values); }

    // Writes the medians to standard output as lines of "name_rps", "name_p50_ms" and
    // "name_p99_ms", each with a tab, the value, a tab and the unit.
    void print(const QByteArray& name) const;

private:
    std::vector<double> rps_values;
    std::vector<double> p50_values;
    std::vector<double> p99_values;
};
