// The real audio system: devices are the sinks of the session's sound server.
#include "platform/audio/audio_system.h"
#include "platform/audio/pulse/pulse_audio_client.h"
#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/pulse/pulse_endpoint_volume.h"
#include "platform/audio/pulse/pulse_queries.h"
#include "platform/audio/pulse/speaker_redirect.h"
#include "platform/audio/thread_priority.h"

namespace platform {
namespace {

using pulse::PulseContext;

// Just a sink name and the connection it belongs to. Activating an audio client asks the server
// nothing, so a sink that has gone away shows only later, for instance as
// AUDCLNT_E_DEVICE_INVALIDATED from GetMixFormat.
class PulseDevice final : public IMMDevice {
public:
    PulseDevice(std::shared_ptr<PulseContext> context, std::string sinkName)
        : m_context(std::move(context)), m_sinkName(std::move(sinkName)) {}

    // The type of `out` picks the overload at compile time; the iid must then name the same
    // interface. `out` is emptied first, so a refused call leaves no old client in it.
    HRESULT Activate(const GUID& iid, std::uint32_t /*clsContext*/, const void* /*activationParams*/,
                     std::shared_ptr<IAudioClient>* out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        out->reset();
        if (!(iid == IID_IAudioClient)) {
            return E_NOINTERFACE;
        }
        *out = pulse::NewPulseAudioClient(m_context, m_sinkName);
        return S_OK;
    }

    HRESULT Activate(const GUID& iid, std::uint32_t /*clsContext*/, const void* /*activationParams*/,
                     std::shared_ptr<IAudioEndpointVolume>* out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        out->reset();
        if (!(iid == IID_IAudioEndpointVolume)) {
            return E_NOINTERFACE;
        }
        *out = pulse::NewPulseEndpointVolume(m_context, m_sinkName);
        return S_OK;
    }

private:
    std::shared_ptr<PulseContext> m_context;
    std::string m_sinkName;
};

// Devices made here share the enumerator's connection and keep it open after the enumerator is
// gone.
class PulseDeviceEnumerator final : public IMMDeviceEnumerator {
public:
    explicit PulseDeviceEnumerator(std::shared_ptr<PulseContext> context) : m_context(std::move(context)) {}

    // The default sink is the default device for every role. While a loopback capture has put its
    // redirect in front of the speakers (speaker_redirect.h), the redirect is the server's default
    // sink, but the device is still the speakers behind it.
    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole /*role*/,
                                    std::shared_ptr<IMMDevice>* out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        out->reset();
        // Only playback devices are known here, so a request for any other flow finds nothing.
        if (flow != eRender) {
            return E_NOTFOUND;
        }
        PulseContext::Lock lock(*m_context);
        std::string name;
        pulse::SinkFacts sink;
        // The order matters: an empty name means there is no default sink, and it is caught before
        // QuerySink would be asked about it.
        if (!pulse::QueryDefaultSinkName(*m_context, &name) || name.empty() ||
            !pulse::QuerySink(*m_context, name, &sink)) {
            return E_NOTFOUND;
        }
        // rfind from position 0 can match only at the start, so this tests for the prefix. A
        // redirect that names no master keeps its own name.
        if (name.rfind(pulse::SpeakerRedirect::kNamePrefix, 0) == 0 && !sink.masterDevice.empty()) {
            name = sink.masterDevice;
        }
        *out = std::make_shared<PulseDevice>(m_context, name);
        return S_OK;
    }

private:
    std::shared_ptr<PulseContext> m_context;
};

// Holds no state of its own: each enumerator opens a new connection, and the thread calls pass
// straight through to the thread priority functions.
class PulseAudioSystem final : public IAudioSystem {
public:
    HRESULT CreateDeviceEnumerator(std::uint32_t /*clsContext*/,
                                   std::shared_ptr<IMMDeviceEnumerator>* out) override {
        std::shared_ptr<PulseContext> context;
        const HRESULT hr = PulseContext::Connect(&context);
        // `out` is left as it was when no server can be reached.
        if (Failed(hr)) {
            return hr;
        }
        *out = std::make_shared<PulseDeviceEnumerator>(std::move(context));
        return S_OK;
    }

    MMTASK_HANDLE SetThreadTask(const char16_t* taskName, std::uint32_t* taskIndex) override {
        return EnterAudioThreadTask(taskName, taskIndex);
    }

    bool RevertThreadTask(MMTASK_HANDLE task) override { return LeaveAudioThreadTask(task); }
};

}  // namespace

IAudioSystem& RealAudioSystem() {
    // Built on the first call, which C++ makes safe between threads, and kept until the process
    // ends; callers must not delete it.
    static PulseAudioSystem real;
    return real;
}

}  // namespace platform
