// Wave format records: how PCM and floating-point audio is laid out in memory.
//
// WAVEFORMATEX describes a format by its tag; WAVEFORMATEXTENSIBLE (tag WAVE_FORMAT_EXTENSIBLE,
// cbSize >= 22) starts with a WAVEFORMATEX and adds the valid bits, the speaker positions of the
// channels (dwChannelMask, channels in the order of the mask's bits) and the sample type as a
// sub-format GUID. Audio subtypes are the tag placed in the first field of the base identifier
// {xxxxxxxx-0000-0010-8000-00AA00389B71}; the PCM and IEEE-float sub-formats follow the same rule.
//
// Records handed out by the audio platform (IAudioClient::GetMixFormat) are allocated with
// CoTaskMemAlloc and belong to the caller, who frees them with CoTaskMemFree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/audio/guid.h"

namespace platform {

struct WAVEFORMATEX {
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;  // bytes of format data after this record
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        std::uint16_t wValidBitsPerSample;
        std::uint16_t wSamplesPerBlock;
        std::uint16_t wReserved;
    } Samples;
    std::uint32_t dwChannelMask;
    GUID SubFormat;
};

// cbSize of a WAVEFORMATEXTENSIBLE: the three fields after the WAVEFORMATEX.
constexpr std::uint16_t kWaveFormatExtensibleExtraBytes = 22;

constexpr std::uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr std::uint16_t WAVE_FORMAT_DTS = 0x0008;
constexpr std::uint16_t WAVE_FORMAT_DRM = 0x0009;
constexpr std::uint16_t WAVE_FORMAT_WMAVOICE9 = 0x000A;
constexpr std::uint16_t WAVE_FORMAT_MPEG = 0x0050;
constexpr std::uint16_t WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr std::uint16_t WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;
constexpr std::uint16_t WAVE_FORMAT_WMAUDIO2 = 0x0161;
constexpr std::uint16_t WAVE_FORMAT_WMAUDIO3 = 0x0162;
constexpr std::uint16_t WAVE_FORMAT_WMAUDIO_LOSSLESS = 0x0163;
constexpr std::uint16_t WAVE_FORMAT_WMASPDIF = 0x0164;
constexpr std::uint16_t WAVE_FORMAT_MPEG_ADTS_AAC = 0x1600;
constexpr std::uint16_t WAVE_FORMAT_MPEG_HEAAC = 0x1610;
constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The audio subtype identifier of a format tag.
constexpr GUID AudioSubtypeFromTag(std::uint32_t tag) {
    return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = AudioSubtypeFromTag(WAVE_FORMAT_PCM);
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = AudioSubtypeFromTag(WAVE_FORMAT_IEEE_FLOAT);

// Speaker positions of dwChannelMask; channels appear in the order of these bits.
constexpr std::uint32_t SPEAKER_FRONT_LEFT = 0x1;
constexpr std::uint32_t SPEAKER_FRONT_RIGHT = 0x2;
constexpr std::uint32_t SPEAKER_FRONT_CENTER = 0x4;
constexpr std::uint32_t SPEAKER_LOW_FREQUENCY = 0x8;
constexpr std::uint32_t SPEAKER_BACK_LEFT = 0x10;
constexpr std::uint32_t SPEAKER_BACK_RIGHT = 0x20;
constexpr std::uint32_t SPEAKER_FRONT_LEFT_OF_CENTER = 0x40;
constexpr std::uint32_t SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80;
constexpr std::uint32_t SPEAKER_BACK_CENTER = 0x100;
constexpr std::uint32_t SPEAKER_SIDE_LEFT = 0x200;
constexpr std::uint32_t SPEAKER_SIDE_RIGHT = 0x400;
constexpr std::uint32_t SPEAKER_TOP_CENTER = 0x800;
constexpr std::uint32_t SPEAKER_TOP_FRONT_LEFT = 0x1000;
constexpr std::uint32_t SPEAKER_TOP_FRONT_CENTER = 0x2000;
constexpr std::uint32_t SPEAKER_TOP_FRONT_RIGHT = 0x4000;
constexpr std::uint32_t SPEAKER_TOP_BACK_LEFT = 0x8000;
constexpr std::uint32_t SPEAKER_TOP_BACK_CENTER = 0x10000;
constexpr std::uint32_t SPEAKER_TOP_BACK_RIGHT = 0x20000;

// Task memory: the allocator of records that cross the platform boundary. CoTaskMemAlloc returns
// null when out of memory; CoTaskMemFree accepts null.
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* block);

}  // namespace platform
