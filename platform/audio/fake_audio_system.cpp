/*
 * Plays a scripted sound system: each call is written to a journal as text, may be made to fail,
 * and otherwise answers from settings and packets the test supplied. The enumerator, device,
 * clients and volume control are thin objects over one shared State, each created by the one
 * before it in the chain. A capture pass begins with GetNextPacketSize, which moves on to the next
 * scripted packet; GetBuffer then reads that same packet. One mutex guards the script, settings
 * and journal, and the test's hooks run outside it.
 */
#include "platform/audio/fake_audio_system.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/audio/scripted_calls.h"
#include "platform/clock.h"

namespace platform {

// Shared by the system and every object it hands out, so an object released late can still journal
// its release after the system itself is gone.
struct FakeAudioSystem::State {
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    ArmedFailures failures;
    WAVEFORMATEXTENSIBLE mix{};
    bool plainMix = false;
    const WAVEFORMATEX* handedOut = nullptr;  // the record GetMixFormat gave last (only compared)
    std::uint32_t step = 0;
    std::uint32_t stepCount = 0;
    std::vector<FakePacket> packets;
    // Index of the packet the next GetNextPacketSize will take; it keeps counting past the end of
    // the script, and HandPacket relies on that.
    std::size_t nextPass = 0;
    // Index GetBuffer reads from. Only GetNextPacketSize sets it, so repeated GetBuffer calls in
    // one pass give the same packet.
    std::size_t currentPass = 0;
    std::vector<std::uint8_t> held;  // the packet GetBuffer handed out
    std::function<void(std::size_t)> onPass;
    std::function<void()> onEnd;
    Wakeup arrivals;  // the capture client's
    int live = 0;
    MmThreadTask task;

    // Logs the call; returns the failure armed for it, or S_OK.
    HRESULT Call(const std::string& text) {
        std::lock_guard lock(mutex);
        return CallLocked(text);
    }
    // For callers that already hold the mutex, which is not recursive: using Call there would
    // deadlock. They use this one to keep the journal entry and the state change in one locked
    // step.
    HRESULT CallLocked(const std::string& text) { return LogScriptedCall(calls, failures, text); }
    void Made() {
        std::lock_guard lock(mutex);
        ++live;
    }
    void Released(const char* what) {
        std::lock_guard lock(mutex);
        --live;
        calls.push_back(std::string("~") + what);
    }
};

namespace {

using State = FakeAudioSystem::State;

// Lower case without padding, so journal texts read as 0x20000 for the loopback flag and 0x17 for
// CLSCTX_ALL. Eight digits at most, plus prefix and terminator, fit the 16 bytes.
std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

const char* FlowName(EDataFlow flow) {
    switch (flow) {
        case eRender:
            return "eRender";
        case eCapture:
            return "eCapture";
        default:
            return "eAll";
    }
}

const char* RoleName(ERole role) {
    switch (role) {
        case eConsole:
            return "eConsole";
        case eMultimedia:
            return "eMultimedia";
        default:
            return "eCommunications";
    }
}

// Logs `call` and, when it succeeds and `match` says the interface asked for is the one served,
// hands out a new `Fake` on `state`: how every fake object answers a request for another (the
// result is reset first, so a failed request leaves it empty).
template <typename Fake, typename Interface>
HRESULT HandOut(const std::shared_ptr<State>& state, const std::string& call, bool match,
                std::shared_ptr<Interface>* out) {
    // Must be called without the mutex held: Call takes it, and so does the constructor of the new
    // object when it counts itself live. Resetting may also release a previous fake object, whose
    // destructor locks it too.
    out->reset();
    const HRESULT hr = state->Call(call);
    if (Failed(hr)) {
        return hr;
    }
    // Tested after the call was journalled, so a request for the wrong interface still shows in
    // the journal, and a failure armed for the call takes precedence over E_NOINTERFACE.
    if (!match) {
        return E_NOINTERFACE;
    }
    *out = std::make_shared<Fake>(state);
    return S_OK;
}

// Gives for example "Activate(IAudioClient,clsctx=0x17,params=null)"; tests match this text, so
// its exact form matters.
std::string ActivateCall(const char* name, std::uint32_t clsContext, const void* params) {
    return std::string("Activate(") + name + ",clsctx=" + Hex(clsContext) +
           ",params=" + (params ? "set" : "null") + ")";
}

// What every fake object shares: the system's state, on which it counts itself live from its making
// to its release (the release is journalled as "~" and its interface's name).
class FakeObject {
public:
    // A copy would be journalled as released without having been counted as made, and the live
    // count would drift.
    FakeObject(const FakeObject&) = delete;
    FakeObject& operator=(const FakeObject&) = delete;

protected:
    FakeObject(std::shared_ptr<State> state, const char* interfaceName)
        : m_state(std::move(state)), m_interface(interfaceName) {
        m_state->Made();
    }
    ~FakeObject() { m_state->Released(m_interface); }

    std::shared_ptr<State> m_state;

private:
    // Kept as a bare pointer and read in the destructor, so it has to outlive the object; the
    // classes here pass string literals.
    const char* m_interface;
};

class FakeCaptureClient final : public IAudioCaptureClient, private FakeObject {
public:
    explicit FakeCaptureClient(std::shared_ptr<State> state)
        : FakeObject(std::move(state), "IAudioCaptureClient") {}

    HRESULT GetNextPacketSize(std::uint32_t* frames) override {
        std::function<void(std::size_t)> onPass;
        std::function<void()> onEnd;
        std::size_t pass;
        {
            std::lock_guard lock(m_state->mutex);
            // The pass is used up even if this call then fails, so a scripted or armed error does
            // not make the same packet come round again.
            pass = m_state->nextPass++;
            m_state->currentPass = pass;
            // The hooks are copied under the lock and run after it is released, so they can call
            // back into the system, for instance to hand over a packet or change the volume,
            // without deadlocking.
            onPass = m_state->onPass;
            // Decided before onPass runs: a packet added by that hook does not cancel the end hook
            // of this pass. The end hook runs on each pass beyond the script, not just on the
            // first.
            if (pass >= m_state->packets.size()) {
                onEnd = m_state->onEnd;
            }
        }
        if (onPass) {
            onPass(pass);
        }
        if (onEnd) {
            onEnd();
        }
        std::lock_guard lock(m_state->mutex);
        const HRESULT armed = m_state->CallLocked("GetNextPacketSize");
        // The size is looked at again because the hooks may have replaced or extended the script
        // since the first check.
        if (pass >= m_state->packets.size()) {
            *frames = 0;
            return armed;
        }
        const FakePacket& p = m_state->packets[pass];
        *frames = p.nextSize;
        // The packet's size is stored even when the call fails, and an armed failure wins over the
        // result scripted for the packet.
        return Failed(armed) ? armed : p.nextSizeResult;
    }

    HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                      std::uint64_t* devicePosition, std::uint64_t* qpcPosition) override {
        std::lock_guard lock(m_state->mutex);
        std::string text = "GetBuffer";
        if (devicePosition != nullptr || qpcPosition != nullptr) {
            text += "(positions wanted)";
        }
        const HRESULT armed = m_state->CallLocked(text);
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (Failed(armed)) {
            return armed;
        }
        if (m_state->currentPass >= m_state->packets.size()) {
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        const FakePacket& p = m_state->packets[m_state->currentPass];
        if (Failed(p.bufferResult)) {
            return p.bufferResult;
        }
        const bool empty = p.bufferResult == AUDCLNT_S_BUFFER_EMPTY;
        // An explicit frame count overrides the announced one, which lets a script make GetBuffer
        // disagree with GetNextPacketSize. Without it, a packet announced as 480 frames gives 480,
        // or 0 when its result is AUDCLNT_S_BUFFER_EMPTY.
        const std::uint32_t n = p.frames.value_or(empty ? 0 : p.nextSize);
        const std::uint32_t frameBytes = m_state->mix.Format.nBlockAlign;
        if (!p.data.empty()) {
            // Used as given: its length is not compared with the frame count, so the script has to
            // supply at least frames times nBlockAlign bytes for a reader that takes the whole
            // packet.
            m_state->held = p.data;
        } else {
            m_state->held.resize(static_cast<std::size_t>(n) * frameBytes);
            for (std::size_t i = 0; i < m_state->held.size(); ++i) {
                // A rising byte pattern that differs between neighbouring passes, so a test can
                // tell which packet it received. Pass 2 starts 14, 15, 16; pass 40 starts at 24,
                // since 280 wraps at 256. With 8-byte frames, 480 frames make 3840 bytes.
                m_state->held[i] = static_cast<std::uint8_t>(m_state->currentPass * 7 + i);
            }
        }
        *data = n > 0 ? m_state->held.data() : nullptr;
        *frames = n;
        *flags = p.flags;
        return p.bufferResult;
    }

    HRESULT ReleaseBuffer(std::uint32_t frames) override {
        return m_state->Call("ReleaseBuffer(" + std::to_string(frames) + ")");
    }

    // Points into the shared state, so it is valid as long as this client, which holds a reference
    // to that state. HandPacket notifies it.
    Wakeup* PacketWakeup() override { return &m_state->arrivals; }
};

class FakeAudioClient final : public IAudioClient, private FakeObject {
public:
    explicit FakeAudioClient(std::shared_ptr<State> state) : FakeObject(std::move(state), "IAudioClient") {}

    HRESULT GetMixFormat(WAVEFORMATEX** format) override {
        std::lock_guard lock(m_state->mutex);
        *format = nullptr;
        const HRESULT hr = m_state->CallLocked("GetMixFormat");
        if (Failed(hr)) {
            return hr;
        }
        // A plain format gets only the short record, so code that reads the extensible fields
        // without checking the tag runs past the block and a memory checker can catch it.
        const std::size_t size = m_state->plainMix ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEXTENSIBLE);
        void* copy = CoTaskMemAlloc(size);
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        // Copying from the start of the extensible record also serves the short case, because the
        // plain format is its first member.
        std::memcpy(copy, &m_state->mix, size);
        *format = static_cast<WAVEFORMATEX*>(copy);
        // Remembered for Initialize, which journals "mix" only for this very pointer; an equal
        // format held in the caller's own copy is journalled as "other".
        m_state->handedOut = *format;
        return S_OK;
    }

    HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, std::uint32_t streamFlags, REFERENCE_TIME bufferDuration,
                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                       const GUID* sessionGuid) override {
        std::lock_guard lock(m_state->mutex);
        // The arguments are recorded rather than checked: an exclusive or otherwise unsupported
        // request succeeds unless a failure is armed, and the test judges it from the journal.
        const std::string text =
            std::string("Initialize(") + (shareMode == AUDCLNT_SHAREMODE_SHARED ? "shared" : "exclusive") +
            ",flags=" + Hex(streamFlags) + ",duration=" + std::to_string(bufferDuration) +
            ",periodicity=" + std::to_string(periodicity) +
            ",format=" + (format != nullptr && format == m_state->handedOut ? "mix" : "other") +
            ",session=" + (sessionGuid == nullptr ? "null" : "set") + ")";
        return m_state->CallLocked(text);
    }

    HRESULT GetService(const GUID& iid, std::shared_ptr<IAudioCaptureClient>* out) override {
        const bool capture = iid == IID_IAudioCaptureClient;
        return HandOut<FakeCaptureClient>(
            m_state, std::string("GetService(") + (capture ? "IAudioCaptureClient" : "other") + ")", capture,
            out);
    }

    HRESULT Start() override { return m_state->Call("Start"); }
};

class FakeEndpointVolume final : public IAudioEndpointVolume, private FakeObject {
public:
    explicit FakeEndpointVolume(std::shared_ptr<State> state)
        : FakeObject(std::move(state), "IAudioEndpointVolume") {}

    HRESULT GetVolumeStepInfo(std::uint32_t* step, std::uint32_t* stepCount) override {
        std::lock_guard lock(m_state->mutex);
        const HRESULT hr = m_state->CallLocked("GetVolumeStepInfo");
        if (Succeeded(hr)) {
            *step = m_state->step;
            *stepCount = m_state->stepCount;
        }
        return hr;
    }
    HRESULT VolumeStepUp(const GUID* eventContext) override { return Step(eventContext, +1); }
    HRESULT VolumeStepDown(const GUID* eventContext) override { return Step(eventContext, -1); }

private:
    HRESULT Step(const GUID* eventContext, int direction) {
        std::lock_guard lock(m_state->mutex);
        const std::string context =
            eventContext == nullptr ? "null" : (*eventContext == GUID_NULL ? "GUID_NULL" : "other");
        const HRESULT hr = m_state->CallLocked(
            std::string(direction > 0 ? "VolumeStepUp(" : "VolumeStepDown(") + context + ")");
        if (Failed(hr)) {
            return hr;
        }
        // Stops at stepCount - 1: with 51 steps, a step up from 50 stays at 50 and still succeeds.
        // Written as an addition so that a count of 0 does not wrap around.
        if (direction > 0 && m_state->step + 1 < m_state->stepCount) {
            ++m_state->step;
        } else if (direction < 0 && m_state->step > 0) {
            --m_state->step;
        }
        return S_OK;
    }
};

class FakeDevice final : public IMMDevice, private FakeObject {
public:
    explicit FakeDevice(std::shared_ptr<State> state) : FakeObject(std::move(state), "IMMDevice") {}

    // The type of `out` selects the overload while the id is judged separately, so an id that does
    // not fit the pointer's type is journalled as "other" and refused.
    HRESULT Activate(const GUID& iid, std::uint32_t clsContext, const void* params,
                     std::shared_ptr<IAudioClient>* out) override {
        const bool match = iid == IID_IAudioClient;
        return HandOut<FakeAudioClient>(
            m_state, ActivateCall(match ? "IAudioClient" : "other", clsContext, params), match, out);
    }

    HRESULT Activate(const GUID& iid, std::uint32_t clsContext, const void* params,
                     std::shared_ptr<IAudioEndpointVolume>* out) override {
        const bool match = iid == IID_IAudioEndpointVolume;
        return HandOut<FakeEndpointVolume>(
            m_state, ActivateCall(match ? "IAudioEndpointVolume" : "other", clsContext, params), match, out);
    }
};

class FakeEnumerator final : public IMMDeviceEnumerator, private FakeObject {
public:
    explicit FakeEnumerator(std::shared_ptr<State> state)
        : FakeObject(std::move(state), "IMMDeviceEnumerator") {}

    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, std::shared_ptr<IMMDevice>* out) override {
        return HandOut<FakeDevice>(
            m_state, std::string("GetDefaultAudioEndpoint(") + FlowName(flow) + "," + RoleName(role) + ")",
            true, out);
    }
};

}  // namespace

// No separate frame count is set, so GetBuffer hands out the announced one; empty `data` makes it
// generate the byte pattern.
FakePacket DataPacket(std::uint32_t frames, std::uint32_t flags, std::vector<std::uint8_t> data) {
    FakePacket p;
    p.nextSize = frames;
    p.flags = flags;
    p.data = std::move(data);
    return p;
}

FakePacket NoPacket() {
    return FakePacket{};
}

FakeAudioSystem::FakeAudioSystem() : m_state(std::make_shared<State>()) {
    // Stereo 32-bit float at 48 kHz: 2 channels of 4 bytes make 8-byte frames, hence 384000 bytes
    // per second. These fields must stay consistent, since GetBuffer sizes its data from
    // nBlockAlign.
    WAVEFORMATEXTENSIBLE& w = m_state->mix;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = 2;
    w.Format.nSamplesPerSec = 48000;
    w.Format.wBitsPerSample = 32;
    w.Format.nBlockAlign = 8;
    w.Format.nAvgBytesPerSec = 48000 * 8;
    w.Format.cbSize = kWaveFormatExtensibleExtraBytes;
    w.Samples.wValidBitsPerSample = 32;
    w.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // Steps 0 to 50, with the volume starting at 0.
    m_state->stepCount = 51;
}

FakeAudioSystem::~FakeAudioSystem() = default;

void FakeAudioSystem::SetMixFormat(const WAVEFORMATEXTENSIBLE& format) {
    std::lock_guard lock(m_state->mutex);
    m_state->mix = format;
    m_state->plainMix = false;
}

void FakeAudioSystem::SetPlainMixFormat(const WAVEFORMATEX& format) {
    std::lock_guard lock(m_state->mutex);
    // Wipes the extensible part first, so nothing of an earlier mix format lingers behind the
    // plain one.
    m_state->mix = WAVEFORMATEXTENSIBLE{};
    m_state->mix.Format = format;
    m_state->plainMix = true;
}

void FakeAudioSystem::SetVolumeSteps(std::uint32_t step, std::uint32_t stepCount) {
    std::lock_guard lock(m_state->mutex);
    m_state->step = step;
    m_state->stepCount = stepCount;
}

void FakeAudioSystem::FailCall(const std::string& name, HRESULT hr, int nth) {
    std::lock_guard lock(m_state->mutex);
    // Adds to the failures already armed for this name instead of replacing them, so several calls
    // of one kind can be made to fail.
    m_state->failures[name].emplace_back(nth, hr);
}

void FakeAudioSystem::SetPackets(std::vector<FakePacket> packets) {
    std::lock_guard lock(m_state->mutex);
    m_state->packets = std::move(packets);
    // The new script is played from its first packet at the next GetNextPacketSize; until then
    // GetBuffer keeps the index of the last pass.
    m_state->nextPass = 0;
}

void FakeAudioSystem::OnPass(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->onPass = std::move(hook);
}

void FakeAudioSystem::OnScriptEnd(std::function<void()> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->onEnd = std::move(hook);
}

void FakeAudioSystem::HandPacket(FakePacket packet) {
    {
        std::lock_guard lock(m_state->mutex);
        auto& script = m_state->packets;
        if (script.size() < m_state->nextPass) {
            // Passes already made beyond the script are filled in as empty ones, so that the new
            // packet lands on the next pass. With 2 packets and 5 passes made, indexes 2 to 4
            // become empty and the packet goes in at 5.
            script.resize(m_state->nextPass, NoPacket());
        }
        // Goes ahead of whatever is still unplayed: with 4 packets and 1 pass made it becomes
        // index 1, and the old 1 to 3 move to 2 to 4.
        script.insert(script.begin() + static_cast<std::ptrdiff_t>(m_state->nextPass), std::move(packet));
    }
    // Notified after the packet is in place and the lock is free, so a woken capture thread finds
    // it at once.
    m_state->arrivals.Notify();
}

std::vector<std::string> FakeAudioSystem::Calls() const {
    std::lock_guard lock(m_state->mutex);
    // A copy, because other threads may go on adding to the journal while the test looks at it.
    return m_state->calls;
}

std::size_t FakeAudioSystem::CountCalls(const std::string& prefix) const {
    std::lock_guard lock(m_state->mutex);
    std::size_t n = 0;
    for (const std::string& call : m_state->calls) {
        // A prefix match: "VolumeStep" counts steps both up and down, "GetBuffer" also counts
        // calls that wanted positions, and "~" counts releases.
        n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

void FakeAudioSystem::ClearCalls() {
    std::lock_guard lock(m_state->mutex);
    // Only the journal is emptied; armed failures, the script and the live count stay.
    m_state->calls.clear();
}

std::uint32_t FakeAudioSystem::VolumeStep() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->step;
}

int FakeAudioSystem::LiveObjects() const {
    std::lock_guard lock(m_state->mutex);
    // Back to 0 once every object handed out has been released, which is how a test can detect a
    // leaked reference.
    return m_state->live;
}

HRESULT FakeAudioSystem::CreateDeviceEnumerator(std::uint32_t clsContext,
                                                std::shared_ptr<IMMDeviceEnumerator>* out) {
    const HRESULT hr = m_state->Call("CreateDeviceEnumerator(clsctx=" + Hex(clsContext) + ")");
    if (Failed(hr)) {
        return hr;
    }
    *out = std::make_shared<FakeEnumerator>(m_state);
    return S_OK;
}

MMTASK_HANDLE FakeAudioSystem::SetThreadTask(const char16_t* taskName, std::uint32_t* taskIndex) {
    std::string name;
    for (const char16_t* c = taskName; c != nullptr && *c != 0; ++c) {
        // Narrowed one unit at a time, which keeps ASCII task names readable; a null name is
        // journalled as empty.
        name += static_cast<char>(*c);
    }
    const HRESULT hr = m_state->Call("AvSetMmThreadCharacteristicsW(" + name + "," +
                                     (taskIndex != nullptr ? std::to_string(*taskIndex) : "null") + ")");
    // Every success returns the same handle, the address of the state's task, which
    // RevertThreadTask recognises and journals as "task".
    return Failed(hr) ? nullptr : &m_state->task;
}

bool FakeAudioSystem::RevertThreadTask(MMTASK_HANDLE task) {
    m_state->Call(std::string("AvRevertMmThreadCharacteristics(") +
                  (task == nullptr ? "null" : (task == &m_state->task ? "task" : "other")) + ")");
    // The result depends only on the handle being non-null; whether it was the right one is told
    // by the journal.
    return task != nullptr;
}

}  // namespace platform
