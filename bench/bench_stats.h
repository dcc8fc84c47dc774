#pragma once

// Small timing helpers shared by the benchmarks: samples in nanoseconds, summaries in
// microseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace benchstats {

using Clock = std::chrono::steady_clock;

struct Summary
{
    double medianUs = 0;
    double p99Us = 0;
    std::size_t samples = 0;
};

// The value below which the given fraction of the samples lie (nearest rank).
inline double quantileUs(std::vector<std::int64_t> &sorted, double q)
{
    if (sorted.empty())
        return 0;
    const auto rank = std::size_t(q * double(sorted.size() - 1) + 0.5);
    return double(sorted[std::min(rank, sorted.size() - 1)]) / 1000.0;
}

inline Summary summarize(std::vector<std::int64_t> samplesNs)
{
    std::sort(samplesNs.begin(), samplesNs.end());
    return {quantileUs(samplesNs, 0.5), quantileUs(samplesNs, 0.99), samplesNs.size()};
}

inline std::int64_t nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

} // namespace benchstats
