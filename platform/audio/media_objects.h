// The in-memory media objects: what MFCreateMediaType, MFCreateSample and MFCreateMemoryBuffer of
// the real media system give, also used by the fake one.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/media_buffer.h"
#include "platform/audio/media_type.h"

namespace platform {

std::shared_ptr<IMFMediaType> NewMediaType();
std::shared_ptr<IMFSample> NewSample();
// Null when the memory cannot be had.
std::shared_ptr<IMFMediaBuffer> NewMemoryBuffer(std::uint32_t maxLength);

}  // namespace platform
