// Where media types, samples, memory buffers and the resampler come from.
//
// The program installs nothing and gets the real ones (in-memory objects and a libsoxr resampler);
// tests install a fake (fake_media_system.h) to watch and fail these calls.
//
// Threads: SetMediaSystem() only while no other thread uses the platform; the rest from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/media_buffer.h"
#include "platform/audio/media_type.h"
#include "platform/audio/transform.h"
#include "platform/result.h"

namespace platform {

class IMediaSystem {
public:
    virtual ~IMediaSystem() = default;
    virtual HRESULT CreateMediaType(std::shared_ptr<IMFMediaType>* out) = 0;
    virtual HRESULT CreateSample(std::shared_ptr<IMFSample>* out) = 0;
    virtual HRESULT CreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<IMFMediaBuffer>* out) = 0;
    virtual HRESULT CreateResampler(std::uint32_t clsContext, std::shared_ptr<IMFTransform>* out) = 0;
};

IMediaSystem& RealMediaSystem();
IMediaSystem& MediaSystem();
void SetMediaSystem(IMediaSystem* system);  // nullptr: the real one again

class ScopedMediaSystem {
public:
    explicit ScopedMediaSystem(IMediaSystem& system) { SetMediaSystem(&system); }
    ~ScopedMediaSystem() { SetMediaSystem(nullptr); }
    ScopedMediaSystem(const ScopedMediaSystem&) = delete;
    ScopedMediaSystem& operator=(const ScopedMediaSystem&) = delete;
};

// An empty media type.
HRESULT MFCreateMediaType(std::shared_ptr<IMFMediaType>* out);
// An empty sample.
HRESULT MFCreateSample(std::shared_ptr<IMFSample>* out);
// A buffer of `maxLength` bytes, current length 0. E_OUTOFMEMORY when the memory cannot be had.
HRESULT MFCreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<IMFMediaBuffer>* out);

}  // namespace platform
