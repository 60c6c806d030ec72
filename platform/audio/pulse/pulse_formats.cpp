/*
 * Turns a sink's sample spec and channel map into a recording format and the matching
 * WAVEFORMATEXTENSIBLE, and checks a caller's format against that mix format. LoopbackFormatFor
 * picks the sample type first, then the channel order and speaker mask, and last derives the wave
 * fields from those results, so the two descriptions agree. IsSameFormat later compares a format
 * with the wave part.
 */
#include "platform/audio/pulse/pulse_formats.h"

#include <algorithm>
#include <array>

namespace platform::pulse {
namespace {

// Returns 0 for a position without a speaker bit, such as the auxiliary channels; the caller then
// gives up the mask for the whole map.
std::uint32_t SpeakerBit(pa_channel_position_t position) {
    switch (position) {
        // Mono shares its bit with front centre, so a map holding both counts as having a
        // duplicate.
        case PA_CHANNEL_POSITION_MONO:
            return SPEAKER_FRONT_CENTER;
        case PA_CHANNEL_POSITION_FRONT_LEFT:
            return SPEAKER_FRONT_LEFT;
        case PA_CHANNEL_POSITION_FRONT_RIGHT:
            return SPEAKER_FRONT_RIGHT;
        case PA_CHANNEL_POSITION_FRONT_CENTER:
            return SPEAKER_FRONT_CENTER;
        case PA_CHANNEL_POSITION_LFE:
            return SPEAKER_LOW_FREQUENCY;
        case PA_CHANNEL_POSITION_REAR_LEFT:
            return SPEAKER_BACK_LEFT;
        case PA_CHANNEL_POSITION_REAR_RIGHT:
            return SPEAKER_BACK_RIGHT;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
            return SPEAKER_FRONT_LEFT_OF_CENTER;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
            return SPEAKER_FRONT_RIGHT_OF_CENTER;
        case PA_CHANNEL_POSITION_REAR_CENTER:
            return SPEAKER_BACK_CENTER;
        case PA_CHANNEL_POSITION_SIDE_LEFT:
            return SPEAKER_SIDE_LEFT;
        case PA_CHANNEL_POSITION_SIDE_RIGHT:
            return SPEAKER_SIDE_RIGHT;
        case PA_CHANNEL_POSITION_TOP_CENTER:
            return SPEAKER_TOP_CENTER;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
            return SPEAKER_TOP_FRONT_LEFT;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
            return SPEAKER_TOP_FRONT_CENTER;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
            return SPEAKER_TOP_FRONT_RIGHT;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
            return SPEAKER_TOP_BACK_LEFT;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
            return SPEAKER_TOP_BACK_CENTER;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
            return SPEAKER_TOP_BACK_RIGHT;
        default:
            return 0;
    }
}

}  // namespace

bool LoopbackFormatFor(const pa_sample_spec& sinkSpec, const pa_channel_map& sinkMap, LoopbackFormat* out) {
    // The channel counts must agree because the map's count drives the loops below while the
    // spec's count sets the frame size. On failure `out` is left untouched.
    if (pa_sample_spec_valid(&sinkSpec) == 0 || pa_channel_map_valid(&sinkMap) == 0 ||
        sinkMap.channels != sinkSpec.channels) {
        return false;
    }
    LoopbackFormat f{};
    f.sampleSpec = sinkSpec;
    bool isFloat = false;
    switch (sinkSpec.format) {
        case PA_SAMPLE_U8:
            f.sampleSpec.format = PA_SAMPLE_U8;
            break;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
            f.sampleSpec.format = PA_SAMPLE_S16LE;
            break;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
            f.sampleSpec.format = PA_SAMPLE_S24LE;
            break;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            f.sampleSpec.format = PA_SAMPLE_S32LE;
            break;
        // Of the valid formats, the two float byte orders are what is left here.
        default:
            f.sampleSpec.format = PA_SAMPLE_FLOAT32LE;
            isFloat = true;
            break;
    }

    // Channels in speaker-mask order when every position has its own bit.
    std::array<std::pair<std::uint32_t, pa_channel_position_t>, PA_CHANNELS_MAX> channels{};
    std::uint32_t mask = 0;
    bool maskable = true;
    for (unsigned c = 0; c < sinkMap.channels; ++c) {
        const std::uint32_t bit = SpeakerBit(sinkMap.map[c]);
        // A repeated bit is as bad as a missing one: the mask would then name fewer speakers than
        // there are channels.
        if (bit == 0 || (mask & bit) != 0) {
            maskable = false;
        }
        mask |= bit;
        channels[c] = {bit, sinkMap.map[c]};
    }
    f.map = sinkMap;
    if (maskable) {
        // Sorts by bit, since the wave format expects channels in ascending mask order. The order
        // FL, FR, RL, RR, FC, LFE has bits 1, 2, 16, 32, 4, 8 and becomes FL, FR, FC, LFE, RL, RR
        // with mask 63. The range stops at the used channels, as the zero entries after them would
        // otherwise sort to the front.
        std::sort(channels.begin(), channels.begin() + sinkMap.channels);
        for (unsigned c = 0; c < sinkMap.channels; ++c) {
            f.map.map[c] = channels[c].second;
        }
    } else {
        // Drops the bits gathered so far; f.map still holds the sink's own order.
        mask = 0;
    }

    // Taken from the converted type, not the sink's: 24 bits in 32 gives 32 here, packed 24-bit
    // gives 24.
    const auto bits = static_cast<std::uint16_t>(pa_sample_size_of_format(f.sampleSpec.format) * 8);
    WAVEFORMATEXTENSIBLE& w = f.wave;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = f.sampleSpec.channels;
    w.Format.nSamplesPerSec = f.sampleSpec.rate;
    w.Format.wBitsPerSample = bits;
    // Bytes per frame: packed 24-bit stereo gives 2 * 24 / 8 = 6, and at 48000 Hz the next line
    // gives 288000 bytes per second.
    w.Format.nBlockAlign = static_cast<std::uint16_t>(f.sampleSpec.channels * bits / 8);
    w.Format.nAvgBytesPerSec = f.sampleSpec.rate * w.Format.nBlockAlign;
    w.Format.cbSize = kWaveFormatExtensibleExtraBytes;
    w.Samples.wValidBitsPerSample = bits;
    w.dwChannelMask = mask;
    w.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    *out = f;
    return true;
}

bool IsSameFormat(const WAVEFORMATEX& format, const WAVEFORMATEXTENSIBLE& mix) {
    if (format.nChannels != mix.Format.nChannels || format.nSamplesPerSec != mix.Format.nSamplesPerSec ||
        format.wBitsPerSample != mix.Format.wBitsPerSample || format.nBlockAlign != mix.Format.nBlockAlign) {
        return false;
    }
    // The mix is always the extensible kind, so its sample type is read from SubFormat, while a
    // plain format names its type in the tag.
    const bool mixIsFloat = mix.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    switch (format.wFormatTag) {
        case WAVE_FORMAT_PCM:
            return !mixIsFloat;
        case WAVE_FORMAT_IEEE_FLOAT:
            return mixIsFloat;
        case WAVE_FORMAT_EXTENSIBLE: {
            // The size must be checked before the cast: a shorter structure has no SubFormat to
            // read.
            if (format.cbSize < kWaveFormatExtensibleExtraBytes) {
                return false;
            }
            const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
            return ext.SubFormat == mix.SubFormat;
        }
        default:
            return false;
    }
}

}  // namespace platform::pulse
