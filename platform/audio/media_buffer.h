// Memory buffers and samples: the containers in which audio goes into and out of a transform.
//
// A memory buffer has a fixed maximum length and a current length (the bytes that are valid, 0 when
// made). Lock gives its memory; every Lock is paired with an Unlock. A sample holds buffers (one
// reference each), in the order they were added.
//
// Threads: one thread at a time. Shared objects: holding a std::shared_ptr is holding a reference.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace platform {

class IMFMediaBuffer {
public:
    virtual ~IMFMediaBuffer() = default;
    // The buffer's memory; `maxLength` and `currentLength` are optional (null: not wanted).
    virtual HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) = 0;
    virtual HRESULT Unlock() = 0;  // E_FAIL (MF_E_INVALIDREQUEST) when not locked
    virtual HRESULT GetCurrentLength(std::uint32_t* length) = 0;
    virtual HRESULT SetCurrentLength(std::uint32_t length) = 0;  // E_INVALIDARG beyond the maximum length
    virtual HRESULT GetMaxLength(std::uint32_t* length) = 0;
};

class IMFSample {
public:
    virtual ~IMFSample() = default;
    virtual HRESULT AddBuffer(const std::shared_ptr<IMFMediaBuffer>& buffer) = 0;
    virtual HRESULT GetBufferCount(std::uint32_t* count) = 0;
    virtual HRESULT GetBufferByIndex(std::uint32_t index, std::shared_ptr<IMFMediaBuffer>* buffer) = 0;
};

constexpr HRESULT MF_E_INVALIDREQUEST = MakeResult(0xC00D36B2u);

}  // namespace platform
