// Where the audio platform's services come from.
//
// The program installs nothing and gets the real services (the sound server of the session, through
// libpulse: PulseAudio or PipeWire's PulseAudio server); tests install a fake (fake_audio_system.h).
// CoCreateInstance(CLSID_MMDeviceEnumerator, ...) and the thread-task functions go to the installed
// system.
//
// Threads: SetAudioSystem() only while no other thread uses the platform (before a test starts its
// threads, after it joined them); the rest from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/mmdevice.h"
#include "platform/audio/thread_task.h"
#include "platform/result.h"

namespace platform {

class IAudioSystem {
public:
    virtual ~IAudioSystem() = default;
    virtual HRESULT CreateDeviceEnumerator(std::uint32_t clsContext,
                                           std::shared_ptr<IMMDeviceEnumerator>* out) = 0;
    virtual MMTASK_HANDLE SetThreadTask(const char16_t* taskName, std::uint32_t* taskIndex) = 0;
    virtual bool RevertThreadTask(MMTASK_HANDLE task) = 0;
};

IAudioSystem& RealAudioSystem();
IAudioSystem& AudioSystem();
void SetAudioSystem(IAudioSystem* system);  // nullptr: the real one again

class ScopedAudioSystem {
public:
    explicit ScopedAudioSystem(IAudioSystem& system) { SetAudioSystem(&system); }
    ~ScopedAudioSystem() { SetAudioSystem(nullptr); }
    ScopedAudioSystem(const ScopedAudioSystem&) = delete;
    ScopedAudioSystem& operator=(const ScopedAudioSystem&) = delete;
};

}  // namespace platform
