#ifndef QUORVEL_BENCH_BENCHFIGURES_H
#define QUORVEL_BENCH_BENCHFIGURES_H

// What the benchmarks make of their rounds.

#include <algorithm>
#include <vector>

// The median of the values (0 for none): rounds on a shared machine have
// outliers that a mean would carry.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    if (n == 0)
        return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

#endif
