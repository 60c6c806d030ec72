// Small signal measurements on interleaved 16-bit stereo, for the conversion and server tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace signal_check {

inline std::vector<std::int16_t> ToSamples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// One channel (0 left, 1 right) of interleaved stereo, frames [begin, end), as floats in [-1, 1).
inline std::vector<double> Channel(const std::vector<std::int16_t>& s, int channel, std::size_t begin,
                                   std::size_t end) {
    std::vector<double> c;
    for (std::size_t f = begin; f < end && 2 * f + 1 < s.size(); ++f) {
        c.push_back(s[2 * f + channel] / 32768.0);
    }
    return c;
}

inline double RmsDb(const std::vector<double>& x) {
    double e = 0;
    for (double v : x) {
        e += v * v;
    }
    return x.empty() ? -200.0 : 10.0 * std::log10(std::max(e / x.size(), 1e-20));
}

// Median over 20 ms blocks: a stray gap (a late player on a busy machine) does not move it.
inline double BlockRmsDb(const std::vector<double>& x, unsigned rate) {
    const std::size_t block = rate / 50;
    std::vector<double> levels;
    for (std::size_t i = 0; i + block <= x.size(); i += block) {
        levels.push_back(RmsDb(std::vector<double>(x.begin() + i, x.begin() + i + block)));
    }
    if (levels.empty()) {
        return -200.0;
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// Frequency from upward zero crossings, median over 100 ms blocks.
inline double FrequencyHz(const std::vector<double>& x, unsigned rate) {
    const std::size_t block = rate / 10;
    std::vector<double> estimates;
    for (std::size_t start = 0; start + block <= x.size(); start += block) {
        std::size_t first = 0;
        std::size_t last = 0;
        int crossings = 0;
        for (std::size_t i = start + 1; i < start + block; ++i) {
            if (x[i - 1] < 0 && x[i] >= 0) {
                if (crossings == 0) {
                    first = i;
                }
                last = i;
                ++crossings;
            }
        }
        if (crossings > 2) {
            estimates.push_back((crossings - 1) * static_cast<double>(rate) /
                                static_cast<double>(last - first));
        }
    }
    if (estimates.empty()) {
        return 0.0;
    }
    std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
    return estimates[estimates.size() / 2];
}

// RMS level of a sine of peak amplitude `peak` (full scale 1), in dB.
inline double SineRmsDb(double peak) {
    return 20.0 * std::log10(peak / std::sqrt(2.0));
}

}  // namespace signal_check
