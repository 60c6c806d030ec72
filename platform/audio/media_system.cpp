/*
 * Routes the creation of media objects to whichever media system is installed, or to the built-in
 * one when none is. The free functions check their arguments, clear the output and then forward
 * the call, so an implementation gets a non-null, empty output from them.
 */
#include "platform/audio/media_system.h"

#include <atomic>

#include "platform/audio/media_objects.h"
#include "platform/audio/mmdevice.h"
#include "platform/audio/soxr_resampler.h"

namespace platform {
namespace {

// Has no state, so one instance serves all callers. Its methods write through `out` unchecked and
// rely on the free functions for the null test.
class RealMedia final : public IMediaSystem {
public:
    HRESULT CreateMediaType(std::shared_ptr<IMFMediaType>* out) override {
        *out = NewMediaType();
        return S_OK;
    }
    HRESULT CreateSample(std::shared_ptr<IMFSample>* out) override {
        *out = NewSample();
        return S_OK;
    }
    HRESULT CreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<IMFMediaBuffer>* out) override {
        *out = NewMemoryBuffer(maxLength);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT CreateResampler(std::uint32_t clsContext, std::shared_ptr<IMFTransform>* out) override {
        // Only this bit is tested; other contexts may be set along with it.
        if ((clsContext & CLSCTX_INPROC_SERVER) == 0) {
            return REGDB_E_CLASSNOTREG;  // the resampler lives in this process only
        }
        *out = NewSoxrResampler();
        return S_OK;
    }
};

// Not owned: an installed system must outlive its installation. Null stands for the real one.
std::atomic<IMediaSystem*> g_mediaSystem{nullptr};

}  // namespace

IMediaSystem& RealMediaSystem() {
    // Built on the first call; C++ makes that initialisation safe when several threads arrive
    // together.
    static RealMedia real;
    return real;
}

IMediaSystem& MediaSystem() {
    // Pairs with the release store in SetMediaSystem, so a thread that sees the pointer also sees
    // the object behind it fully built.
    IMediaSystem* installed = g_mediaSystem.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : RealMediaSystem();
}

void SetMediaSystem(IMediaSystem* system) {
    g_mediaSystem.store(system, std::memory_order_release);
}

HRESULT MFCreateMediaType(std::shared_ptr<IMFMediaType>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    return MediaSystem().CreateMediaType(out);
}

HRESULT MFCreateSample(std::shared_ptr<IMFSample>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    return MediaSystem().CreateSample(out);
}

HRESULT MFCreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<IMFMediaBuffer>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    return MediaSystem().CreateMemoryBuffer(maxLength, out);
}

// The type of `out` selects this overload over the device enumerator's. The output is cleared
// before the other checks, so each refusal here leaves it null.
HRESULT CoCreateInstance(const GUID& clsid, void* outer, std::uint32_t clsContext, const GUID& iid,
                         std::shared_ptr<IMFTransform>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (!(clsid == CLSID_CResamplerMediaObject)) {
        return REGDB_E_CLASSNOTREG;
    }
    if (!(iid == IID_IMFTransform)) {
        return E_NOINTERFACE;
    }
    return MediaSystem().CreateResampler(clsContext, out);
}

}  // namespace platform
