/*
 * Sends device-enumerator creation and the thread-task calls to the installed system, or to the
 * real one when none is installed, looking it up afresh at each call.
 */
#include "platform/audio/audio_system.h"

#include <atomic>
#include <cstdlib>

#include "platform/audio/wave_format.h"

namespace platform {
namespace {

std::atomic<IAudioSystem*> g_audioSystem{nullptr};

}  // namespace

IAudioSystem& AudioSystem() {
    // Pairs with the release store in SetAudioSystem, so a thread that sees the pointer also sees
    // the object fully built.
    IAudioSystem* installed = g_audioSystem.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : RealAudioSystem();
}

void SetAudioSystem(IAudioSystem* system) {
    g_audioSystem.store(system, std::memory_order_release);
}

HRESULT CoCreateInstance(const GUID& clsid, void* outer, std::uint32_t clsContext, const GUID& iid,
                         std::shared_ptr<IMMDeviceEnumerator>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Cleared before the checks, so a refused request never leaves the caller holding an earlier
    // object.
    out->reset();
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (!(clsid == CLSID_MMDeviceEnumerator)) {
        return REGDB_E_CLASSNOTREG;
    }
    if (!(iid == IID_IMMDeviceEnumerator)) {
        return E_NOINTERFACE;
    }
    return AudioSystem().CreateDeviceEnumerator(clsContext, out);
}

MMTASK_HANDLE AvSetMmThreadCharacteristicsW(const char16_t* taskName, std::uint32_t* taskIndex) {
    return AudioSystem().SetThreadTask(taskName, taskIndex);
}

bool AvRevertMmThreadCharacteristics(MMTASK_HANDLE task) {
    return AudioSystem().RevertThreadTask(task);
}

void* CoTaskMemAlloc(std::size_t bytes) {
    // malloc(0) may return null; asking for one byte keeps null meaning out of memory.
    return std::malloc(bytes > 0 ? bytes : 1);
}

void CoTaskMemFree(void* block) {
    std::free(block);
}

}  // namespace platform
