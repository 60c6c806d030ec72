// Media types: attribute stores that describe a stream's format to a transform.
//
// An attribute store maps GUID keys to values (a GUID or an unsigned 32-bit number) and keeps them
// in the order they were first set; setting a key again replaces its value in place. The audio
// attributes used here and the audio subtypes (tag in the base identifier, see wave_format.h) are
// below.
//
// Threads: one thread at a time. Shared object: holding a std::shared_ptr is holding a reference.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/guid.h"
#include "platform/audio/wave_format.h"
#include "platform/result.h"

namespace platform {

constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = MakeResult(0xC00D36E6u);
constexpr HRESULT MF_E_INVALIDTYPE = MakeResult(0xC00D36BFu);  // the key holds a value of another type
constexpr HRESULT MF_E_INVALIDMEDIATYPE = MakeResult(0xC00D36B4u);

// Attribute keys.
constexpr GUID MF_MT_MAJOR_TYPE = MakeLocalGuid(3, 1);
constexpr GUID MF_MT_SUBTYPE = MakeLocalGuid(3, 2);
constexpr GUID MF_MT_AUDIO_NUM_CHANNELS = MakeLocalGuid(3, 3);
constexpr GUID MF_MT_AUDIO_SAMPLES_PER_SECOND = MakeLocalGuid(3, 4);
constexpr GUID MF_MT_AUDIO_BLOCK_ALIGNMENT = MakeLocalGuid(3, 5);
constexpr GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND = MakeLocalGuid(3, 6);
constexpr GUID MF_MT_AUDIO_BITS_PER_SAMPLE = MakeLocalGuid(3, 7);
constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = MakeLocalGuid(3, 8);

// Major type.
constexpr GUID MFMediaType_Audio = MakeLocalGuid(4, 1);

// Audio subtypes.
constexpr GUID MFAudioFormat_PCM = AudioSubtypeFromTag(WAVE_FORMAT_PCM);
constexpr GUID MFAudioFormat_Float = AudioSubtypeFromTag(WAVE_FORMAT_IEEE_FLOAT);
constexpr GUID MFAudioFormat_DTS = AudioSubtypeFromTag(WAVE_FORMAT_DTS);
constexpr GUID MFAudioFormat_DRM = AudioSubtypeFromTag(WAVE_FORMAT_DRM);
constexpr GUID MFAudioFormat_MSP1 = AudioSubtypeFromTag(WAVE_FORMAT_WMAVOICE9);
constexpr GUID MFAudioFormat_MPEG = AudioSubtypeFromTag(WAVE_FORMAT_MPEG);
constexpr GUID MFAudioFormat_MP3 = AudioSubtypeFromTag(WAVE_FORMAT_MPEGLAYER3);
constexpr GUID MFAudioFormat_Dolby_AC3_SPDIF = AudioSubtypeFromTag(WAVE_FORMAT_DOLBY_AC3_SPDIF);
constexpr GUID MFAudioFormat_WMAudioV8 = AudioSubtypeFromTag(WAVE_FORMAT_WMAUDIO2);
constexpr GUID MFAudioFormat_WMAudioV9 = AudioSubtypeFromTag(WAVE_FORMAT_WMAUDIO3);
constexpr GUID MFAudioFormat_WMAudio_Lossless = AudioSubtypeFromTag(WAVE_FORMAT_WMAUDIO_LOSSLESS);
constexpr GUID MFAudioFormat_WMASPDIF = AudioSubtypeFromTag(WAVE_FORMAT_WMASPDIF);
constexpr GUID MFAudioFormat_ADTS = AudioSubtypeFromTag(WAVE_FORMAT_MPEG_ADTS_AAC);
constexpr GUID MFAudioFormat_AAC = AudioSubtypeFromTag(WAVE_FORMAT_MPEG_HEAAC);

enum class MF_ATTRIBUTE_TYPE { MF_ATTRIBUTE_UINT32, MF_ATTRIBUTE_GUID };

struct MFAttributeValue {
    MF_ATTRIBUTE_TYPE type;
    std::uint32_t u32;  // when type is MF_ATTRIBUTE_UINT32
    GUID guid;          // when type is MF_ATTRIBUTE_GUID
};

class IMFAttributes {
public:
    virtual ~IMFAttributes() = default;
    virtual HRESULT SetGUID(const GUID& key, const GUID& value) = 0;
    virtual HRESULT SetUINT32(const GUID& key, std::uint32_t value) = 0;
    // MF_E_ATTRIBUTENOTFOUND when the key is absent, MF_E_INVALIDTYPE when it holds the other type.
    virtual HRESULT GetGUID(const GUID& key, GUID* value) = 0;
    virtual HRESULT GetUINT32(const GUID& key, std::uint32_t* value) = 0;
    virtual HRESULT GetCount(std::uint32_t* count) = 0;
    // The index-th attribute in the order of first setting; E_INVALIDARG past the end.
    virtual HRESULT GetItemByIndex(std::uint32_t index, GUID* key, MFAttributeValue* value) = 0;
};

class IMFMediaType : public IMFAttributes {};

}  // namespace platform
