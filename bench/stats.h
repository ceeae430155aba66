// Order statistics of a sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// The p-th percentile (0 < p <= 100) by the nearest rank; the median is percentile(v, 50) except
// that it takes the mean of the middle two of an even count.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}
