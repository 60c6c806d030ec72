/*
 * Turns raw interleaved samples into float stereo in two stages. Configure picks one decoder for
 * the sample format and builds a table of left and right gains from the speaker layout; Process
 * then decodes each sample and, for more than two channels, sums it into both sides through that
 * table. A successful Configure has to come first, since Process writes nothing to its output
 * without a decoder.
 */
#include "platform/audio/stereo_mix.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// Unsigned 8-bit samples have silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 127/128.
float DecodeU8(const std::uint8_t* s) {
    return (static_cast<int>(s[0]) - 128) * (1.0f / 128.0f);
}

float DecodeS16(const std::uint8_t* s) {
    std::int16_t v;
    // Copied instead of read through a cast pointer, since a sample in a byte buffer need not be
    // aligned for its type.
    std::memcpy(&v, s, sizeof v);
    return v * (1.0f / 32768.0f);
}

float DecodeS24(const std::uint8_t* s) {
    const std::uint32_t u = static_cast<std::uint32_t>(s[0]) | (static_cast<std::uint32_t>(s[1]) << 8) |
                            (static_cast<std::uint32_t>(s[2]) << 16);
    // Bytes FF FF FF give u = 0x00FFFFFF; shifted up that is 0xFFFFFF00, and the signed shift back
    // down leaves -1.
    const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend bit 23
    return static_cast<float>(v) * (1.0f / 8388608.0f);
}

float DecodeS32(const std::uint8_t* s) {
    std::int32_t v;
    std::memcpy(&v, s, sizeof v);
    // A float holds 24 significant bits, so the lowest bits of large samples are rounded away; the
    // highest value, 2147483647, becomes exactly 1.0.
    return static_cast<float>(v) * (1.0f / 2147483648.0f);
}

float DecodeF32(const std::uint8_t* s) {
    float v;
    std::memcpy(&v, s, sizeof v);
    // Float input is passed on as it is, so values beyond -1.0 to 1.0 stay beyond it.
    return v;
}

float DecodeF64(const std::uint8_t* s) {
    double v;
    std::memcpy(&v, s, sizeof v);
    return static_cast<float>(v);
}

constexpr float kMinus3dB = 0.70710678f;
constexpr float kMinus6dB = 0.5f;

// Speaker roles of the standard layouts, by channel count.
enum Role { L, R, C, Lfe, BackL, BackR, BackC, SideL, SideR };

// The list has exactly one role per channel, in the order the samples are interleaved; Configure
// indexes it by channel number and relies on that length.
std::vector<Role> LayoutFor(unsigned channels) {
    switch (channels) {
        case 1:
            return {C};
        case 2:
            return {L, R};
        case 3:
            return {L, R, C};
        case 4:
            return {L, R, BackL, BackR};
        case 5:
            return {L, R, C, BackL, BackR};
        case 6:
            return {L, R, C, Lfe, BackL, BackR};
        case 7:
            return {L, R, C, Lfe, BackC, SideL, SideR};
        case 8:
            return {L, R, C, Lfe, BackL, BackR, SideL, SideR};
        default: {
            std::vector<Role> roles;
            for (unsigned c = 0; c < channels; ++c) {
                roles.push_back(c % 2 == 0 ? L : R);
            }
            return roles;
        }
    }
}

}  // namespace

bool StereoMix::Configure(SampleType type, unsigned bitsPerSample, unsigned channels) {
    // Cleared before any check, so that after a failed call Process does nothing instead of
    // reading with the previous format.
    m_decode = nullptr;
    if (channels < 1 || channels > 64) {
        return false;
    }
    Decoder decode = nullptr;
    if (type == SampleType::Pcm) {
        switch (bitsPerSample) {
            case 8:
                decode = DecodeU8;
                break;
            case 16:
                decode = DecodeS16;
                break;
            case 24:
                decode = DecodeS24;
                break;
            case 32:
                decode = DecodeS32;
                break;
            default:
                return false;
        }
    } else {
        switch (bitsPerSample) {
            case 32:
                decode = DecodeF32;
                break;
            case 64:
                decode = DecodeF64;
                break;
            default:
                return false;
        }
    }

    // Starting from zero keeps the LFE, and the side a speaker does not belong to, silent without
    // further code.
    std::vector<float> gains(2 * channels, 0.0f);
    const std::vector<Role> roles = LayoutFor(channels);
    for (unsigned c = 0; c < channels; ++c) {
        float* g = &gains[2 * c];
        switch (roles[c]) {
            case L:
                g[0] = 1.0f;
                break;
            case R:
                g[1] = 1.0f;
                break;
            case C:
                // A lone centre channel is the whole signal and keeps full gain; beside left and
                // right it is shared between them at -3 dB.
                g[0] = g[1] = channels == 1 ? 1.0f : kMinus3dB;
                break;
            case Lfe:
                break;
            case BackL:
            case SideL:
                g[0] = kMinus3dB;
                break;
            case BackR:
            case SideR:
                g[1] = kMinus3dB;
                break;
            case BackC:
                g[0] = g[1] = kMinus6dB;
                break;
        }
    }
    float sumL = 0.0f;
    float sumR = 0.0f;
    for (unsigned c = 0; c < channels; ++c) {
        sumL += gains[2 * c];
        sumR += gains[2 * c + 1];
    }
    // No gain is negative, so a side's sum is its level with every channel at full scale. For six
    // channels that is 1 + 0.7071 + 0.7071 = 2.4142, which takes the front gain to 0.4142 and the
    // centre and back gains to 0.2929. Both sides share one divisor to keep their balance: nine
    // channels sum to 5 and 4, and end at 1.0 and 0.8.
    const float peak = std::max(sumL, sumR);
    if (peak > 1.0f) {
        for (float& g : gains) {
            g /= peak;
        }
    }

    m_decode = decode;
    m_channels = channels;
    m_sampleBytes = bitsPerSample / 8;
    m_frameBytes = m_sampleBytes * channels;
    m_gains = std::move(gains);
    return true;
}

void StereoMix::Process(const std::uint8_t* in, std::size_t frames, float* out) const {
    if (m_decode == nullptr) {
        return;
    }
    // Mono and stereo skip the table: their gains are all 1 or 0, so the general loop would give
    // the same result with more work.
    if (m_channels == 1) {
        for (std::size_t f = 0; f < frames; ++f) {
            const float v = m_decode(in + f * m_sampleBytes);
            out[2 * f] = v;
            out[2 * f + 1] = v;
        }
        return;
    }
    if (m_channels == 2) {
        for (std::size_t i = 0; i < 2 * frames; ++i) {
            out[i] = m_decode(in + i * m_sampleBytes);
        }
        return;
    }
    const float* gains = m_gains.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = in + f * m_frameBytes;
        float left = 0.0f;
        float right = 0.0f;
        for (unsigned c = 0; c < m_channels; ++c) {
            const float v = m_decode(frame + c * m_sampleBytes);
            left += gains[2 * c] * v;
            right += gains[2 * c + 1] * v;
        }
        out[2 * f] = left;
        out[2 * f + 1] = right;
    }
}

}  // namespace platform
