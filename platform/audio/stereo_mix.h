// Reads interleaved PCM or float frames of any channel count and mixes them to float stereo.
//
// Channels are taken in the standard speaker order for their count (the order of the speaker-mask
// bits, wave_format.h): 1 = centre (duplicated to both sides), 2 = L R, 3 = L R C, 4 = L R BL BR,
// 5 = L R C BL BR, 6 = L R C LFE BL BR, 7 = L R C LFE BC SL SR, 8 = L R C LFE BL BR SL SR; more than
// eight alternate between left and right. The downmix is the usual one: centre and surrounds at
// -3 dB into their side(s), the back centre at -6 dB into both, the LFE dropped, and the whole matrix
// scaled down so that no side sums more than unity gain (full-scale input on every channel can
// never clip).
//
// Threads: Configure on one thread, then Process from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class StereoMix {
public:
    enum class SampleType { Pcm, Float };

    // False (and unconfigured) for a layout it cannot read: PCM of 8, 16, 24 or 32 bits and float of
    // 32 or 64 bits, 1 to 64 channels.
    bool Configure(SampleType type, unsigned bitsPerSample, unsigned channels);

    // Mixes `frames` frames (FrameBytes() each) from `in` into 2 x `frames` floats at `out`.
    void Process(const std::uint8_t* in, std::size_t frames, float* out) const;

    unsigned FrameBytes() const { return m_frameBytes; }
    unsigned Channels() const { return m_channels; }
    // Gain of input channel `channel` on the left (side 0) or right (side 1) output.
    float Gain(unsigned channel, unsigned side) const { return m_gains[2 * channel + side]; }

private:
    using Decoder = float (*)(const std::uint8_t* sample);

    Decoder m_decode = nullptr;
    unsigned m_channels = 0;
    unsigned m_sampleBytes = 0;
    unsigned m_frameBytes = 0;
    std::vector<float> m_gains;  // left, right per input channel
};

}  // namespace platform
