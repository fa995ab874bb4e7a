#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

// What the benchmarks time with: the calling thread's CPU time, and the median of
// repeated measurements.
namespace BenchTiming
{
inline double threadCpuSeconds() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}
} // namespace BenchTiming
