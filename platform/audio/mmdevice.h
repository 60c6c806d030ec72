// Playback devices: the device enumerator and the device.
//
// The enumerator names the default device of a data flow and role; a device activates the objects
// that work on it (an audio client, the endpoint volume). The enumerator is created through
// CoCreateInstance with CLSID_MMDeviceEnumerator, which goes to the installed audio system
// (audio_system.h).
//
// Threads: any one thread at a time per object. Shared objects: holding a std::shared_ptr is
// holding a reference; a device and what it activated stay usable after the enumerator is released.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/audio_client.h"
#include "platform/audio/class_context.h"
#include "platform/audio/endpoint_volume.h"
#include "platform/audio/guid.h"
#include "platform/result.h"

namespace platform {

enum EDataFlow : std::uint32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : std::uint32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr HRESULT E_NOTFOUND = MakeResult(0x80070490u);  // no such device (no default playback device)

constexpr GUID CLSID_MMDeviceEnumerator = MakeLocalGuid(2, 1);
constexpr GUID IID_IMMDeviceEnumerator = MakeLocalGuid(1, 4);
constexpr GUID IID_IMMDevice = MakeLocalGuid(1, 5);

class IMMDevice {
public:
    virtual ~IMMDevice() = default;
    // IID_IAudioClient; E_NOINTERFACE for another identity.
    virtual HRESULT Activate(const GUID& iid, std::uint32_t clsContext, const void* activationParams,
                             std::shared_ptr<IAudioClient>* out) = 0;
    // IID_IAudioEndpointVolume; E_NOINTERFACE for another identity.
    virtual HRESULT Activate(const GUID& iid, std::uint32_t clsContext, const void* activationParams,
                             std::shared_ptr<IAudioEndpointVolume>* out) = 0;
};

class IMMDeviceEnumerator {
public:
    virtual ~IMMDeviceEnumerator() = default;
    // The default device of `flow` for `role`. E_NOTFOUND when there is none; this platform offers
    // playback devices only (eRender).
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, std::shared_ptr<IMMDevice>* out) = 0;
};

// Creates the device enumerator of the installed audio system: `clsid` CLSID_MMDeviceEnumerator,
// `iid` IID_IMMDeviceEnumerator, no outer object.
HRESULT CoCreateInstance(const GUID& clsid, void* outer, std::uint32_t clsContext, const GUID& iid,
                         std::shared_ptr<IMMDeviceEnumerator>* out);

}  // namespace platform
