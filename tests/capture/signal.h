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

// The level of the upper quartile of 20 ms blocks: silent gaps where a busy sound server or a late
// player delivered nothing (in up to three blocks of four) do not move it, a wrong gain moves every
// block.
inline double BlockRmsDb(const std::vector<double>& x, unsigned rate) {
    const std::size_t block = rate / 50;
    std::vector<double> levels;
    for (std::size_t i = 0; i + block <= x.size(); i += block) {
        levels.push_back(RmsDb(std::vector<double>(x.begin() + i, x.begin() + i + block)));
    }
    if (levels.empty()) {
        return -200.0;
    }
    const std::size_t upper = levels.size() * 3 / 4;
    std::nth_element(levels.begin(), levels.begin() + upper, levels.end());
    return levels[upper];
}

// Frequency from the spacing of upward zero crossings (placed between samples by linear
// interpolation), median over every period. Only a crossing that comes up from below -0.01 counts,
// so the faint noise of a silent stretch adds none. Audio that a busy sound server drops, or
// silence where a late player left a gap, bends only the periods around each gap, so the median
// still shows the tone's own frequency; a wrong rate or a wrong conversion shifts every period.
inline double FrequencyHz(const std::vector<double>& x, unsigned rate) {
    constexpr double kArm = -0.01;
    std::vector<double> periods;
    double previous = -1.0;
    bool armed = false;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < kArm) {
            armed = true;
        }
        if (armed && x[i - 1] < 0 && x[i] >= 0) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (previous >= 0) {
                periods.push_back(at - previous);
            }
            previous = at;
            armed = false;
        }
    }
    if (periods.empty()) {
        return 0.0;
    }
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return static_cast<double>(rate) / periods[periods.size() / 2];
}

// RMS level of a sine of peak amplitude `peak` (full scale 1), in dB.
inline double SineRmsDb(double peak) {
    return 20.0 * std::log10(peak / std::sqrt(2.0));
}

}  // namespace signal_check
