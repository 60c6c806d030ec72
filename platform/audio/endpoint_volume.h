// The volume control of one playback device, as steps.
//
// The scale has `stepCount` steps, 0 (the lowest) to stepCount - 1. Stepping past either end leaves
// the volume where it is and succeeds. Each call reads the device's volume afresh.
//
// Threads: any one thread at a time. Shared object: holding a std::shared_ptr is holding a reference.
#pragma once

#include <cstdint>

#include "platform/audio/guid.h"
#include "platform/result.h"

namespace platform {

constexpr GUID IID_IAudioEndpointVolume = MakeLocalGuid(1, 3);

class IAudioEndpointVolume {
public:
    virtual ~IAudioEndpointVolume() = default;
    virtual HRESULT GetVolumeStepInfo(std::uint32_t* step, std::uint32_t* stepCount) = 0;
    // `eventContext` names the caller in change notifications; GUID_NULL (or null) for none.
    virtual HRESULT VolumeStepUp(const GUID* eventContext) = 0;
    virtual HRESULT VolumeStepDown(const GUID* eventContext) = 0;
};

}  // namespace platform
