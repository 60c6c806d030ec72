// A scriptable media system for tests: real in-memory media types, samples wrapped to log and fail,
// memory buffers wrapped to log, fail and report whether they are locked, and a resampler that
// records what it is given and answers ProcessOutput from a script.
//
// Log (Calls()): "MFCreateMediaType", "MFCreateSample", "MFCreateMemoryBuffer(3840000)",
// "AddBuffer", "CreateResampler(clsctx=0x1)", "SetInputType(0,flags=0)", "SetOutputType(0,flags=0)",
// "ProcessInput(0,flags=0,locked)" (or "unlocked": whether the sample's buffer was still locked by
// the caller), "ProcessOutput(flags=0,count=1)", and for the wrapped objects "Lock", "Unlock",
// "SetCurrentLength(n)", "GetCurrentLength"; releases log "~IMFTransform", "~IMFSample#k",
// "~IMFMediaBuffer#k" (k: 1 for the first one made, 2 for the second, ...).
//
// FailCall(name, hr, nth) makes the nth call of that name from now on return `hr`.
//
// ProcessOutput: scripted outputs first, in order; with none left, in echo mode (the default) the
// bytes of the ProcessInput calls not yet given back, else MF_E_TRANSFORM_NEED_MORE_INPUT.
//
// Threads: as FakeAudioSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/media_system.h"

namespace platform {

struct FakeOutput {
    HRESULT hr = S_OK;
    std::vector<std::uint8_t> bytes;  // written to the output buffer when hr succeeds
};

class FakeMediaSystem final : public IMediaSystem {
public:
    FakeMediaSystem();
    ~FakeMediaSystem() override;

    void FailCall(const std::string& name, HRESULT hr, int nth = 1);
    void ScriptOutputs(std::vector<FakeOutput> outputs);
    void SetEcho(bool echo);

    std::vector<std::string> Calls() const;
    std::size_t CountCalls(const std::string& prefix) const;
    void ClearCalls();
    int LiveObjects() const;
    int ResamplersMade() const;
    // What the latest resampler was given.
    std::shared_ptr<IMFMediaType> InputType() const;
    std::shared_ptr<IMFMediaType> OutputType() const;
    std::vector<std::vector<std::uint8_t>> Inputs() const;

    HRESULT CreateMediaType(std::shared_ptr<IMFMediaType>* out) override;
    HRESULT CreateSample(std::shared_ptr<IMFSample>* out) override;
    HRESULT CreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<IMFMediaBuffer>* out) override;
    HRESULT CreateResampler(std::uint32_t clsContext, std::shared_ptr<IMFTransform>* out) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace platform
