// Transforms: objects that turn input samples of one media type into output samples of another.
//
// The one transform of this platform is the audio resampler (CLSID_CResamplerMediaObject, created
// through CoCreateInstance, which goes to the installed media system, media_system.h). It takes PCM
// (8, 16, 24 or 32 bits) or float (32 or 64 bits) audio of any rate and channel count, and gives
// 16-bit PCM stereo at the output type's rate: more channels are mixed down to two, mono is
// duplicated.
//
// Streaming: ProcessInput takes a whole sample at once and keeps what it could not yet convert;
// ProcessOutput writes what it has (as much as fits the caller's buffer, from the buffer's start,
// setting its current length) or fails with MF_E_TRANSFORM_NEED_MORE_INPUT when it has nothing.
//
// Threads: one thread at a time. Shared object: holding a std::shared_ptr is holding a reference.
// The transform keeps its own reference to the media types it was given.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/class_context.h"
#include "platform/audio/guid.h"
#include "platform/audio/media_buffer.h"
#include "platform/audio/media_type.h"
#include "platform/result.h"

namespace platform {

constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = MakeResult(0xC00D36B3u);
constexpr HRESULT MF_E_NOTACCEPTING = MakeResult(0xC00D36B5u);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = MakeResult(0xC00D6D60u);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = MakeResult(0xC00D6D72u);
constexpr HRESULT MF_E_BUFFERTOOSMALL = MakeResult(0xC00D36B1u);

// SetInputType / SetOutputType flags: only check whether the type would be accepted.
constexpr std::uint32_t MFT_SET_TYPE_TEST_ONLY = 0x1;

// MFT_OUTPUT_DATA_BUFFER::dwStatus: more output is waiting than this call could take.
constexpr std::uint32_t MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x01000000;

constexpr GUID CLSID_CResamplerMediaObject = MakeLocalGuid(2, 2);
constexpr GUID IID_IMFTransform = MakeLocalGuid(1, 6);

class IMFCollection;  // events: never produced by this platform's transforms

struct MFT_OUTPUT_DATA_BUFFER {
    std::uint32_t dwStreamID;
    std::shared_ptr<IMFSample> pSample;  // the caller's sample; the transform writes into its first buffer
    std::uint32_t dwStatus;
    IMFCollection* pEvents;
};

class IMFTransform {
public:
    virtual ~IMFTransform() = default;
    // Stream 0 only. A null type clears the stream's type. MF_E_INVALIDMEDIATYPE for a type the
    // transform cannot take.
    virtual HRESULT SetInputType(std::uint32_t streamId, const std::shared_ptr<IMFMediaType>& type,
                                 std::uint32_t flags) = 0;
    virtual HRESULT SetOutputType(std::uint32_t streamId, const std::shared_ptr<IMFMediaType>& type,
                                  std::uint32_t flags) = 0;
    virtual HRESULT ProcessInput(std::uint32_t streamId, const std::shared_ptr<IMFSample>& sample,
                                 std::uint32_t flags) = 0;
    virtual HRESULT ProcessOutput(std::uint32_t flags, std::uint32_t outputBufferCount,
                                  MFT_OUTPUT_DATA_BUFFER* outputSamples, std::uint32_t* status) = 0;
};

// Creates the audio resampler of the installed media system: `clsid` CLSID_CResamplerMediaObject,
// `iid` IID_IMFTransform, no outer object.
HRESULT CoCreateInstance(const GUID& clsid, void* outer, std::uint32_t clsContext, const GUID& iid,
                         std::shared_ptr<IMFTransform>* out);

}  // namespace platform
