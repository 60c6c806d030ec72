/*
 * Reads the default playback device's volume step, or walks it to a target by single up or down
 * calls. Both public functions open the device afresh through OpenSpeakerVolume, so each acts on
 * whichever device is the default at that moment.
 */
#include "app/speaker_volume.h"

#include <memory>

#include "platform/audio/endpoint_volume.h"
#include "platform/audio/mmdevice.h"

using namespace platform;

namespace {

// The default playback device's volume control and its current step; false at the first failing call.
bool OpenSpeakerVolume(std::shared_ptr<IAudioEndpointVolume>* volume, std::uint32_t* step) {
    std::shared_ptr<IMMDeviceEnumerator> enumerator;
    if (Failed(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                &enumerator))) {
        return false;
    }
    std::shared_ptr<IMMDevice> device;
    if (Failed(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device))) {
        return false;
    }
    if (Failed(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume))) {
        return false;
    }
    // The call fills in the number of steps as well; only the current step is passed on.
    std::uint32_t stepCount = 0;
    return Succeeded((*volume)->GetVolumeStepInfo(step, &stepCount));
}

}  // namespace

bool GetSpeakerVolumeStep(std::uint32_t& step) {
    std::shared_ptr<IAudioEndpointVolume> volume;
    std::uint32_t current = 0;
    if (!OpenSpeakerVolume(&volume, &current)) {
        return false;
    }
    step = current;
    return true;
}

void SetSpeakerVolumeStep(std::uint32_t target) {
    std::shared_ptr<IAudioEndpointVolume> volume;
    std::uint32_t current = 0;
    if (!OpenSpeakerVolume(&volume, &current)) {
        return;
    }
    // The direction is settled first so that the unsigned subtraction cannot wrap: from 7 to 0 is
    // 7 steps down, and equal values give no step.
    const bool down = target < current;
    const std::uint32_t count = down ? current - target : target - current;
    for (std::uint32_t i = 0; i < count; ++i) {
        const HRESULT hr = down ? volume->VolumeStepDown(&GUID_NULL) : volume->VolumeStepUp(&GUID_NULL);
        if (Failed(hr)) {
            return;
        }
    }
}
