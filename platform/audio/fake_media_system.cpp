/*
 * Stands in for the media platform in tests by keeping one State, behind one mutex, which the
 * system object shares through shared_ptr with the samples, buffers and resamplers it makes. A
 * logged call first passes through that state, where an armed failure can replace its result, and
 * only then does its real work. Audio bytes enter through ProcessInput, which copies them out of
 * the sample's buffer into the state, and leave through ProcessOutput, which writes scripted or
 * echoed bytes into the caller's buffer. The resampler object holds no data of its own, so making
 * a new one clears the types and pending echo bytes in the state.
 */
#include "platform/audio/fake_media_system.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/audio/scripted_calls.h"

#include "platform/audio/media_objects.h"

namespace platform {

// Owned jointly by the system and the fake objects, so an object released after the system is gone
// can still log its release here.
struct FakeMediaSystem::State {
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    ArmedFailures failures;
    std::deque<FakeOutput> outputs;
    bool echo = true;
    // Bytes taken by ProcessInput and not yet echoed. They collect even while echo is off, and are
    // dropped when a new resampler is made.
    std::deque<std::vector<std::uint8_t>> echoQueue;
    int live = 0;
    int samples = 0;
    int buffers = 0;
    int resamplers = 0;
    std::shared_ptr<IMFMediaType> inputType;
    std::shared_ptr<IMFMediaType> outputType;
    std::vector<std::vector<std::uint8_t>> inputs;

    HRESULT Call(const std::string& text) {
        std::lock_guard lock(mutex);
        return CallLocked(text);
    }
    // The caller must hold the mutex. Methods that change other state under the same lock use this
    // one, because Call would lock the non-recursive mutex a second time.
    HRESULT CallLocked(const std::string& text) { return LogScriptedCall(calls, failures, text); }
    // Runs from the fakes' destructors and takes the mutex, so a thread that holds the mutex must
    // not drop the last reference to a fake.
    void Released(const std::string& what) {
        std::lock_guard lock(mutex);
        --live;
        calls.push_back("~" + what);
    }
};

namespace {

using State = FakeMediaSystem::State;

class FakeBuffer final : public IMFMediaBuffer {
public:
    FakeBuffer(std::shared_ptr<State> state, std::shared_ptr<IMFMediaBuffer> real, int number)
        : m_state(std::move(state)), m_real(std::move(real)), m_number(number) {}
    ~FakeBuffer() override { m_state->Released("IMFMediaBuffer#" + std::to_string(m_number)); }

    bool Locked() const { return m_locks > 0; }

    HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) override {
        const HRESULT hr = m_state->Call("Lock");
        if (Failed(hr)) {
            return hr;
        }
        const HRESULT real = m_real->Lock(data, maxLength, currentLength);
        // A scripted failure has already returned without touching the real buffer, so only locks
        // really taken are counted. Two Locks and one Unlock leave m_locks at 1, and the buffer
        // still reports as locked.
        if (Succeeded(real)) {
            ++m_locks;
        }
        return real;
    }
    HRESULT Unlock() override {
        m_state->Call("Unlock");
        const HRESULT hr = m_real->Unlock();
        if (Succeeded(hr)) {
            --m_locks;
        }
        return hr;
    }
    HRESULT GetCurrentLength(std::uint32_t* length) override {
        const HRESULT hr = m_state->Call("GetCurrentLength");
        return Failed(hr) ? hr : m_real->GetCurrentLength(length);
    }
    HRESULT SetCurrentLength(std::uint32_t length) override {
        const HRESULT hr = m_state->Call("SetCurrentLength(" + std::to_string(length) + ")");
        return Failed(hr) ? hr : m_real->SetCurrentLength(length);
    }
    HRESULT GetMaxLength(std::uint32_t* length) override { return m_real->GetMaxLength(length); }

    // The resampler's own access, not logged.
    IMFMediaBuffer& Real() { return *m_real; }

private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<IMFMediaBuffer> m_real;
    int m_number;
    int m_locks = 0;
};

class FakeSample final : public IMFSample {
public:
    FakeSample(std::shared_ptr<State> state, int number) : m_state(std::move(state)), m_number(number) {}
    // The release is logged before the members go. A sample that is the last owner of its buffer
    // therefore logs "~IMFSample#1" first and "~IMFMediaBuffer#1" after it.
    ~FakeSample() override { m_state->Released("IMFSample#" + std::to_string(m_number)); }

    HRESULT AddBuffer(const std::shared_ptr<IMFMediaBuffer>& buffer) override {
        const HRESULT hr = m_state->Call("AddBuffer");
        if (Failed(hr)) {
            return hr;
        }
        m_buffers.push_back(buffer);
        return S_OK;
    }
    HRESULT GetBufferCount(std::uint32_t* count) override {
        *count = static_cast<std::uint32_t>(m_buffers.size());
        return S_OK;
    }
    HRESULT GetBufferByIndex(std::uint32_t index, std::shared_ptr<IMFMediaBuffer>* buffer) override {
        // An empty sample fails here even for index 0, which is how FirstBuffer finds out that
        // there is no buffer.
        if (index >= m_buffers.size()) {
            return E_INVALIDARG;
        }
        *buffer = m_buffers[index];
        return S_OK;
    }

private:
    std::shared_ptr<State> m_state;
    int m_number;
    std::vector<std::shared_ptr<IMFMediaBuffer>> m_buffers;
};

// The first buffer of a sample, unwrapped when it is one of ours.
std::shared_ptr<IMFMediaBuffer> FirstBuffer(IMFSample& sample, FakeBuffer** fake) {
    // The fake pointer is written only when a buffer exists, so callers must start it at nullptr.
    // It also ends up null for a buffer of another class, which callers then use directly.
    std::shared_ptr<IMFMediaBuffer> buffer;
    if (Failed(sample.GetBufferByIndex(0, &buffer))) {
        return nullptr;
    }
    *fake = dynamic_cast<FakeBuffer*>(buffer.get());
    return buffer;
}

class FakeResampler final : public IMFTransform {
public:
    explicit FakeResampler(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    ~FakeResampler() override { m_state->Released("IMFTransform"); }

    HRESULT SetInputType(std::uint32_t streamId, const std::shared_ptr<IMFMediaType>& type,
                         std::uint32_t flags) override {
        return SetType("SetInputType", &State::inputType, streamId, type, flags);
    }
    HRESULT SetOutputType(std::uint32_t streamId, const std::shared_ptr<IMFMediaType>& type,
                          std::uint32_t flags) override {
        return SetType("SetOutputType", &State::outputType, streamId, type, flags);
    }
    HRESULT ProcessInput(std::uint32_t streamId, const std::shared_ptr<IMFSample>& sample,
                         std::uint32_t flags) override {
        FakeBuffer* fake = nullptr;
        // Declared before the lock so that it is destroyed after the mutex is freed: if this were
        // the last reference, the buffer's destructor would need that mutex.
        std::shared_ptr<IMFMediaBuffer> buffer = sample ? FirstBuffer(*sample, &fake) : nullptr;
        const bool locked = fake != nullptr && fake->Locked();
        std::lock_guard lock(m_state->mutex);
        const HRESULT hr = m_state->CallLocked("ProcessInput(" + std::to_string(streamId) + ",flags=" +
                                               std::to_string(flags) + (locked ? ",locked)" : ",unlocked)"));
        if (Failed(hr)) {
            return hr;
        }
        // Checked after logging, so a null or empty sample still shows in the log (as unlocked),
        // and an armed failure takes precedence over E_POINTER.
        if (!buffer) {
            return E_POINTER;
        }
        // The wrapper must be bypassed here: its Lock would take the mutex already held, and would
        // add calls to the log that the code under test never made.
        IMFMediaBuffer& real = fake != nullptr ? fake->Real() : *buffer;
        std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        real.Lock(&data, nullptr, &length);
        std::vector<std::uint8_t> bytes(data, data + length);
        real.Unlock();
        m_state->inputs.push_back(bytes);
        m_state->echoQueue.push_back(std::move(bytes));
        return S_OK;
    }
    HRESULT ProcessOutput(std::uint32_t flags, std::uint32_t count, MFT_OUTPUT_DATA_BUFFER* outputs,
                          std::uint32_t* status) override {
        std::vector<std::uint8_t> bytes;
        {
            // The mutex covers only the choice of bytes; copying them into the caller's buffer
            // below needs nothing from the state.
            std::lock_guard lock(m_state->mutex);
            HRESULT hr = m_state->CallLocked("ProcessOutput(flags=" + std::to_string(flags) +
                                             ",count=" + std::to_string(count) + ")");
            if (Failed(hr)) {
                return hr;
            }
            if (!m_state->outputs.empty()) {
                FakeOutput next = std::move(m_state->outputs.front());
                m_state->outputs.pop_front();
                // The entry is already off the queue, so a scripted failure is reported once and
                // the next call moves on. Its bytes are ignored and the output buffer stays
                // untouched.
                if (Failed(next.hr)) {
                    return next.hr;
                }
                bytes = std::move(next.bytes);
            } else if (m_state->echo && !m_state->echoQueue.empty()) {
                // All pending inputs are joined into one output: inputs of 4 and 6 bytes come back
                // as a single block of 10, and the next call asks for more input.
                for (const auto& input : m_state->echoQueue) {
                    bytes.insert(bytes.end(), input.begin(), input.end());
                }
                m_state->echoQueue.clear();
            } else {
                return MF_E_TRANSFORM_NEED_MORE_INPUT;
            }
        }
        *status = 0;
        FakeBuffer* fake = nullptr;
        // Only the first output entry is used, whatever count says, and its sample must already
        // hold a buffer.
        std::shared_ptr<IMFMediaBuffer> buffer = FirstBuffer(*outputs[0].pSample, &fake);
        IMFMediaBuffer& real = fake != nullptr ? fake->Real() : *buffer;
        std::uint8_t* data = nullptr;
        std::uint32_t maxLength = 0;
        real.Lock(&data, &maxLength, nullptr);
        // The output is cut to the buffer's capacity: 10 bytes for a buffer of 8 write 8, and the
        // last 2 are not kept for a later call.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), maxLength));
        std::memcpy(data, bytes.data(), n);
        real.SetCurrentLength(n);
        real.Unlock();
        return S_OK;
    }

private:
    // Logs the call `name` and, when it succeeds, keeps `type` in the state's `slot`.
    HRESULT SetType(const char* name, std::shared_ptr<IMFMediaType> State::*slot, std::uint32_t streamId,
                    const std::shared_ptr<IMFMediaType>& type, std::uint32_t flags) {
        std::lock_guard lock(m_state->mutex);
        const HRESULT hr = m_state->CallLocked(std::string(name) + "(" + std::to_string(streamId) +
                                               ",flags=" + std::to_string(flags) + ")");
        // A failed call leaves the earlier type in place. The pointer is stored, not a copy, so
        // later changes to the type object show through InputType and OutputType.
        if (Succeeded(hr)) {
            (*m_state).*slot = type;
        }
        return hr;
    }

    std::shared_ptr<State> m_state;
};

}  // namespace

FakeMediaSystem::FakeMediaSystem() : m_state(std::make_shared<State>()) {}
FakeMediaSystem::~FakeMediaSystem() = default;

void FakeMediaSystem::FailCall(const std::string& name, HRESULT hr, int nth) {
    std::lock_guard lock(m_state->mutex);
    m_state->failures[name].emplace_back(nth, hr);
}

void FakeMediaSystem::ScriptOutputs(std::vector<FakeOutput> outputs) {
    std::lock_guard lock(m_state->mutex);
    // Replaces whatever was left of an earlier script rather than adding to it.
    m_state->outputs.assign(outputs.begin(), outputs.end());
}

void FakeMediaSystem::SetEcho(bool echo) {
    std::lock_guard lock(m_state->mutex);
    // Pending bytes are left alone, so input given while echo was off is returned once it is
    // switched on.
    m_state->echo = echo;
}

std::vector<std::string> FakeMediaSystem::Calls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

std::size_t FakeMediaSystem::CountCalls(const std::string& prefix) const {
    std::lock_guard lock(m_state->mutex);
    std::size_t n = 0;
    for (const std::string& call : m_state->calls) {
        // Matches at the start of the text only: "Lock" does not count "Unlock", while
        // "~IMFSample#1" also counts "~IMFSample#10". An empty prefix counts every call.
        n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

void FakeMediaSystem::ClearCalls() {
    std::lock_guard lock(m_state->mutex);
    // Only the log is emptied; the live count, object numbering and recorded inputs carry on.
    m_state->calls.clear();
}

int FakeMediaSystem::LiveObjects() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->live;
}

int FakeMediaSystem::ResamplersMade() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->resamplers;
}

std::shared_ptr<IMFMediaType> FakeMediaSystem::InputType() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->inputType;
}

std::shared_ptr<IMFMediaType> FakeMediaSystem::OutputType() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->outputType;
}

std::vector<std::vector<std::uint8_t>> FakeMediaSystem::Inputs() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->inputs;
}

HRESULT FakeMediaSystem::CreateMediaType(std::shared_ptr<IMFMediaType>* out) {
    // The type is handed out unwrapped, so it is not part of LiveObjects and its release is not
    // logged.
    const HRESULT hr = m_state->Call("MFCreateMediaType");
    if (Failed(hr)) {
        return hr;
    }
    *out = NewMediaType();
    return S_OK;
}

HRESULT FakeMediaSystem::CreateSample(std::shared_ptr<IMFSample>* out) {
    std::lock_guard lock(m_state->mutex);
    const HRESULT hr = m_state->CallLocked("MFCreateSample");
    if (Failed(hr)) {
        return hr;
    }
    // Paired with the decrement in Released, so it is reached only once the call is sure to hand
    // out an object.
    ++m_state->live;
    *out = std::make_shared<FakeSample>(m_state, ++m_state->samples);
    return S_OK;
}

HRESULT FakeMediaSystem::CreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<IMFMediaBuffer>* out) {
    std::lock_guard lock(m_state->mutex);
    const HRESULT hr = m_state->CallLocked("MFCreateMemoryBuffer(" + std::to_string(maxLength) + ")");
    if (Failed(hr)) {
        return hr;
    }
    std::shared_ptr<IMFMediaBuffer> real = NewMemoryBuffer(maxLength);
    // Tested before the counters move, so a failed allocation neither uses up a buffer number nor
    // leaves LiveObjects too high.
    if (!real) {
        return E_OUTOFMEMORY;
    }
    ++m_state->live;
    *out = std::make_shared<FakeBuffer>(m_state, std::move(real), ++m_state->buffers);
    return S_OK;
}

HRESULT FakeMediaSystem::CreateResampler(std::uint32_t clsContext, std::shared_ptr<IMFTransform>* out) {
    std::lock_guard lock(m_state->mutex);
    // The longest text has 34 characters (25 before the digits, 8 hex digits and the closing
    // parenthesis), so it fits with its terminator.
    char text[48];
    std::snprintf(text, sizeof text, "CreateResampler(clsctx=0x%x)", clsContext);
    const HRESULT hr = m_state->CallLocked(text);
    if (Failed(hr)) {
        return hr;
    }
    ++m_state->live;
    ++m_state->resamplers;
    // The new resampler starts without types or pending echo bytes. Scripted outputs and the list
    // behind Inputs are kept, so a script may be set before the resampler exists and Inputs spans
    // all resamplers made.
    m_state->inputType.reset();
    m_state->outputType.reset();
    m_state->echoQueue.clear();
    *out = std::make_shared<FakeResampler>(m_state);
    return S_OK;
}

}  // namespace platform
