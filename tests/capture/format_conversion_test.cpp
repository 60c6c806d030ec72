/*
 * Tests the helpers that turn a wave format record into a media type, wrap a buffer in a sample,
 * and set up a resampler between two formats. Inputs are built as literal records or through one
 * builder for extensible formats, and resulting media types are read back attribute by attribute
 * and compared with expected lists. Tests that inject failures or inspect calls install a fake
 * media system for their own scope, so scripted errors, call logs and live object counts start
 * fresh each time. Failure cases check both the returned code and that nothing was handed out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/format_conversion.h"
#include "platform/audio/fake_media_system.h"
#include "platform/audio/mmdevice.h"

using namespace platform;

namespace {

// Builds a self-consistent extensible record. Block alignment is channels * bits / 8 and the byte
// rate follows from it: 2 channels of 32 bits at 48000 Hz give 8 bytes per frame and 384000 bytes
// per second. Callers pass only the Format member by reference, so the sub-format is reachable
// solely because Format sits inside the full record and cbSize announces the extra bytes.
WAVEFORMATEXTENSIBLE Extensible(const GUID& subFormat, std::uint16_t channels, std::uint32_t rate,
                                std::uint16_t bits) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.cbSize = kWaveFormatExtensibleExtraBytes;
    w.Samples.wValidBitsPerSample = bits;
    w.SubFormat = subFormat;
    return w;
}

struct Attribute {
    GUID key;
    MFAttributeValue value;
};

// Reads by index rather than by key, so the result keeps the order in which the type stores its
// attributes. That lets a test check order as well as content.
std::vector<Attribute> AttributesOf(IMFMediaType& type) {
    std::uint32_t count = 0;
    type.GetCount(&count);
    std::vector<Attribute> all(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        type.GetItemByIndex(i, &all[i].key, &all[i].value);
    }
    return all;
}

Attribute Guid(const GUID& key, const GUID& value) {
    return {key, {MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_GUID, 0, value}};
}
Attribute U32(const GUID& key, std::uint32_t value) {
    return {key, {MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_UINT32, value, GUID_NULL}};
}

// Compares only the value slot selected by the type, so the filler that Guid and U32 put in the
// other slot never matters. It lives in the same namespace as Attribute so that the vector
// comparison finds it by argument-dependent lookup.
bool operator==(const Attribute& a, const Attribute& b) {
    return a.key == b.key && a.value.type == b.value.type &&
           (a.value.type == MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_GUID ? a.value.guid == b.value.guid
                                                                 : a.value.u32 == b.value.u32);
}

}  // namespace

TEST(GetAudioSubtype, ByTagAndBySubFormat) {
    struct Case {
        std::uint16_t tag;
        GUID subtype;
    };
    const Case known[] = {
        {WAVE_FORMAT_PCM, MFAudioFormat_PCM},
        {WAVE_FORMAT_IEEE_FLOAT, MFAudioFormat_Float},
        {WAVE_FORMAT_DTS, MFAudioFormat_DTS},
        {WAVE_FORMAT_DRM, MFAudioFormat_DRM},
        {WAVE_FORMAT_WMAVOICE9, MFAudioFormat_MSP1},
        {WAVE_FORMAT_MPEG, MFAudioFormat_MPEG},
        {WAVE_FORMAT_MPEGLAYER3, MFAudioFormat_MP3},
        {WAVE_FORMAT_DOLBY_AC3_SPDIF, MFAudioFormat_Dolby_AC3_SPDIF},
        {WAVE_FORMAT_WMAUDIO2, MFAudioFormat_WMAudioV8},
        {WAVE_FORMAT_WMAUDIO3, MFAudioFormat_WMAudioV9},
        {WAVE_FORMAT_WMAUDIO_LOSSLESS, MFAudioFormat_WMAudio_Lossless},
        {WAVE_FORMAT_WMASPDIF, MFAudioFormat_WMASPDIF},
        {WAVE_FORMAT_MPEG_ADTS_AAC, MFAudioFormat_ADTS},
        {WAVE_FORMAT_MPEG_HEAAC, MFAudioFormat_AAC},
    };
    for (const Case& c : known) {
        // Byte rate and block alignment are left at 0, so a plain tag has to be recognised without
        // them.
        WAVEFORMATEX f{c.tag, 2, 48000, 0, 0, 16, 0};
        GUID subtype{};
        EXPECT_EQ(GetAudioSubtype(f, &subtype), S_OK) << c.tag;
        EXPECT_EQ(subtype, c.subtype) << c.tag;
        // Ties the named constants to the rule behind them: each subtype in the table must equal
        // the identifier derived from its tag.
        EXPECT_EQ(subtype, AudioSubtypeFromTag(c.tag)) << "the tag in the base identifier";
    }

    GUID subtype{};
    auto pcm = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16);
    EXPECT_EQ(GetAudioSubtype(pcm.Format, &subtype), S_OK);
    EXPECT_EQ(subtype, MFAudioFormat_PCM);
    auto flt = Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 48000, 32);
    EXPECT_EQ(GetAudioSubtype(flt.Format, &subtype), S_OK);
    EXPECT_EQ(subtype, MFAudioFormat_Float);

    // A marker value put into the output before each refused case, so that a write on the failure
    // path shows up as a changed GUID.
    const GUID before = MakeLocalGuid(9, 9);
    struct Refused {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
    };
    // The copy still holds the float sub-format in memory, which would be accepted if read. Only
    // cbSize tells that it must not be, so this case fails if the size check is dropped.
    auto shortRecord = flt;
    shortRecord.Format.cbSize = 0;  // says extensible but carries no sub-format
    // The MPEG row shows that the two routes differ: that tag is accepted as a plain format tag
    // above, but refused when it arrives as an extensible sub-format.
    const Refused refused[] = {
        {"extensible, other sub-format", Extensible(AudioSubtypeFromTag(WAVE_FORMAT_MPEG), 2, 48000, 16)},
        {"extensible, null sub-format", Extensible(GUID_NULL, 2, 48000, 16)},
        {"extensible, too short", shortRecord},
        {"ADPCM tag", {{0x0002, 2, 48000, 0, 0, 4, 0}, {0}, 0, GUID_NULL}},
        {"tag 0", {{0x0000, 2, 48000, 0, 0, 16, 0}, {0}, 0, GUID_NULL}},
    };
    for (const Refused& r : refused) {
        subtype = before;
        EXPECT_EQ(GetAudioSubtype(r.format.Format, &subtype), E_INVALIDARG) << r.name;
        EXPECT_EQ(subtype, before) << r.name;
    }
}

TEST(CreateMediaTypeFromWaveFormat, EightAttributesInOrderWithComputedAlignment) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        GUID subtype;
        std::uint32_t channels, rate, blockAlign, avgBytes, bits;
    };
    // The expected values come from 6 * 24 / 8 = 18 bytes per frame and 18 * 44100 = 793800 bytes
    // per second, not from the two fields overwritten here.
    auto lying = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 6, 44100, 24);
    lying.Format.nBlockAlign = 99;         // not used: computed from channels and bits
    lying.Format.nAvgBytesPerSec = 12345;  // likewise
    // The last row pins the rounding: 1 channel of 12 bits gives 12 / 8 = 1 byte per frame by
    // integer division, hence 8000 bytes per second, although the record itself says 0 for both.
    const Case cases[] = {
        {"float mix", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 48000, 32), MFAudioFormat_Float, 2,
         48000, 8, 384000, 32},
        {"6-channel 24-bit, record lies", lying, MFAudioFormat_PCM, 6, 44100, 18, 793800, 24},
        {"stream format",
         {{WAVE_FORMAT_PCM, 2, 32000, 128000, 4, 16, 0}, {0}, 0, GUID_NULL},
         MFAudioFormat_PCM,
         2,
         32000,
         4,
         128000,
         16},
        {"odd bits",
         {{WAVE_FORMAT_PCM, 1, 8000, 0, 0, 12, 0}, {0}, 0, GUID_NULL},
         MFAudioFormat_PCM,
         1,
         8000,
         1,
         8000,
         12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<IMFMediaType> type;
        ASSERT_EQ(CreateMediaTypeFromWaveFormat(c.format.Format, &type), S_OK);
        ASSERT_TRUE(type);
        // The vector comparison is positional and also checks the size, so a reordered, missing or
        // additional attribute fails the test.
        const std::vector<Attribute> expected{
            Guid(MF_MT_MAJOR_TYPE, MFMediaType_Audio),      Guid(MF_MT_SUBTYPE, c.subtype),
            U32(MF_MT_AUDIO_NUM_CHANNELS, c.channels),      U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, c.rate),
            U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, c.blockAlign), U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, c.avgBytes),
            U32(MF_MT_AUDIO_BITS_PER_SAMPLE, c.bits),       U32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1),
        };
        EXPECT_TRUE(AttributesOf(*type) == expected);
    }
}

TEST(CreateMediaTypeFromWaveFormat, FailuresLeaveNoType) {
    FakeMediaSystem media;
    ScopedMediaSystem install(media);
    std::shared_ptr<IMFMediaType> type;
    media.FailCall("MFCreateMediaType", E_OUTOFMEMORY);
    auto flt = Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 48000, 32);
    EXPECT_EQ(CreateMediaTypeFromWaveFormat(flt.Format, &type), E_OUTOFMEMORY);
    EXPECT_FALSE(type);
    // A sub-format with no accepted mapping: the error of the subtype lookup has to come through
    // unchanged.
    auto odd = Extensible(AudioSubtypeFromTag(0x77), 2, 48000, 32);
    EXPECT_EQ(CreateMediaTypeFromWaveFormat(odd.Format, &type), E_INVALIDARG);
    EXPECT_FALSE(type);
}

TEST(CreateSampleWithBuffer, SampleHoldsAnEmptyBufferOfTheSize) {
    std::shared_ptr<IMFSample> sample;
    std::shared_ptr<IMFMediaBuffer> buffer;
    ASSERT_EQ(CreateSampleWithBuffer(3840000, &sample, &buffer), S_OK);
    std::uint32_t count = 0;
    sample->GetBufferCount(&count);
    EXPECT_EQ(count, 1u);
    std::shared_ptr<IMFMediaBuffer> held;
    sample->GetBufferByIndex(0, &held);
    EXPECT_EQ(held, buffer);
    std::uint32_t length = 1;
    buffer->GetMaxLength(&length);
    EXPECT_EQ(length, 3840000u);
    // The variable still holds 3840000 from the previous call, so reading 0 proves that the
    // current length was really reported. Capacity and filled length are separate, and a new
    // buffer has no valid data yet.
    buffer->GetCurrentLength(&length);
    EXPECT_EQ(length, 0u);
}

// AddBuffer is the late case: it needs both the sample and the buffer, so both exist when it fails
// and both must be released. The zero live count catches a leak that the two null outputs alone
// would not reveal.
TEST(CreateSampleWithBuffer, AFailingStepReleasesWhatWasMade) {
    for (const char* failing : {"MFCreateSample", "MFCreateMemoryBuffer", "AddBuffer"}) {
        SCOPED_TRACE(failing);
        FakeMediaSystem media;
        ScopedMediaSystem install(media);
        media.FailCall(failing, E_OUTOFMEMORY);
        std::shared_ptr<IMFSample> sample;
        std::shared_ptr<IMFMediaBuffer> buffer;
        EXPECT_EQ(CreateSampleWithBuffer(4000, &sample, &buffer), E_OUTOFMEMORY);
        EXPECT_FALSE(sample);
        EXPECT_FALSE(buffer);
        EXPECT_EQ(media.LiveObjects(), 0);
    }
}

// The media types are temporary inputs to the transform, so on failure neither they nor the
// transform may stay alive.
TEST(CreateResampler, SetsBothTypesOrReleasesTheTransform) {
    const auto mix = Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 48000, 32);
    const WAVEFORMATEX stream{WAVE_FORMAT_PCM, 2, 32000, 128000, 4, 16, 0};
    {
        // The inner scope removes this fake before the later ones are installed. Within it, the
        // fake is declared before its installer and so outlives it.
        FakeMediaSystem media;
        ScopedMediaSystem install(media);
        std::shared_ptr<IMFTransform> transform;
        ASSERT_EQ(CreateResampler(mix.Format, stream, &transform), S_OK);
        EXPECT_TRUE(transform);
        // Compares the whole call log, which fixes the order: the transform first, then the input
        // type created and set, then the output type.
        EXPECT_EQ(media.Calls(), (std::vector<std::string>{"CreateResampler(clsctx=0x1)", "MFCreateMediaType",
                                                           "SetInputType(0,flags=0)", "MFCreateMediaType",
                                                           "SetOutputType(0,flags=0)"}));
        // The differing rates reveal swapped arguments: 48000 belongs to the mix on the input
        // side, 32000 to the stream on the output side.
        std::uint32_t rate = 0;
        media.InputType()->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
        EXPECT_EQ(rate, 48000u);
        media.OutputType()->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
        EXPECT_EQ(rate, 32000u);
    }
    struct Case {
        const char* failing;
        HRESULT hr;
    };
    // Covers a failure at each stage, up to SetOutputType, where the input type has already been
    // accepted. The code of the failing call must be returned as it is.
    for (const Case c :
         {Case{"CreateResampler", REGDB_E_CLASSNOTREG}, Case{"MFCreateMediaType", E_OUTOFMEMORY},
          Case{"SetInputType", MF_E_INVALIDMEDIATYPE}, Case{"SetOutputType", MF_E_INVALIDMEDIATYPE}}) {
        SCOPED_TRACE(c.failing);
        FakeMediaSystem media;
        ScopedMediaSystem install(media);
        media.FailCall(c.failing, c.hr);
        std::shared_ptr<IMFTransform> transform;
        EXPECT_EQ(CreateResampler(mix.Format, stream, &transform), c.hr);
        EXPECT_FALSE(transform);
        EXPECT_EQ(media.LiveObjects(), 0);
    }
    FakeMediaSystem media;
    ScopedMediaSystem install(media);
    std::shared_ptr<IMFTransform> transform;
    // Here no call is scripted to fail; the input format itself is refused. The error must stop
    // the setup before SetInputType is reached and still leave no object behind.
    const auto odd = Extensible(GUID_NULL, 2, 48000, 32);
    EXPECT_EQ(CreateResampler(odd.Format, stream, &transform), E_INVALIDARG);
    EXPECT_FALSE(transform);
    EXPECT_EQ(media.CountCalls("SetInputType"), 0u);
    EXPECT_EQ(media.LiveObjects(), 0);
}
