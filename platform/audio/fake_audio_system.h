// A scriptable audio system for tests: one playback device with an audio client, a capture client
// that plays back a script of packets, and an endpoint volume.
//
// Every call on the fake objects is logged as text, in order (Calls()), for example
// "CreateDeviceEnumerator(clsctx=0x17)", "GetDefaultAudioEndpoint(eRender,eConsole)",
// "Activate(IAudioClient,clsctx=0x17,params=null)", "GetMixFormat",
// "Initialize(shared,flags=0x20000,duration=20000,periodicity=0,format=mix,session=null)",
// "GetService(IAudioCaptureClient)", "Start", "GetNextPacketSize", "GetBuffer", "ReleaseBuffer(480)",
// "GetVolumeStepInfo", "VolumeStepDown(GUID_NULL)", "AvSetMmThreadCharacteristicsW(Audio,0)",
// "AvRevertMmThreadCharacteristics(task)" (or "(null)" for a null handle); releasing an object logs
// "~IMMDeviceEnumerator", "~IMMDevice",
// "~IAudioClient", "~IAudioCaptureClient", "~IAudioEndpointVolume". ("format=mix" means the very
// record GetMixFormat handed out.)
//
// FailCall(name, hr, nth) makes the nth call of that name from now on return `hr` (the name is the
// log's text up to its parenthesis).
//
// The capture script: each GetNextPacketSize starts the next pass and takes the next FakePacket;
// GetBuffer in that pass answers from the same entry. Past the end of the script every pass finds no
// packet, and the end hook runs at each of those passes (a test sets the engine's stop event there).
// The capture client announces packets (PacketWakeup): HandPacket puts a packet before the next
// pass, as the sound server delivering one while the capture thread pauses, and notifies it.
//
// Threads: set up before the code under test runs; the fake objects may then be called from any
// thread (one lock inside); the observers may be called at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_system.h"
#include "platform/audio/wave_format.h"

namespace platform {

struct FakePacket {
    HRESULT nextSizeResult = S_OK;
    std::uint32_t nextSize = 0;           // frames GetNextPacketSize reports (also when it fails)
    HRESULT bufferResult = S_OK;          // S_OK, AUDCLNT_S_BUFFER_EMPTY or a failure
    std::optional<std::uint32_t> frames;  // frames GetBuffer gives; default nextSize (0 when empty)
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> data;  // default: frames x frame size of a counting byte pattern
};

// A packet of `frames` frames, as GetNextPacketSize and GetBuffer give it.
FakePacket DataPacket(std::uint32_t frames, std::uint32_t flags = 0, std::vector<std::uint8_t> data = {});
// A pass without a packet.
FakePacket NoPacket();

class FakeAudioSystem final : public IAudioSystem {
public:
    FakeAudioSystem();
    ~FakeAudioSystem() override;

    // The mix format GetMixFormat hands out: by default 48000 Hz 2-channel 32-bit float, extensible.
    void SetMixFormat(const WAVEFORMATEXTENSIBLE& format);
    // A plain (non-extensible) mix format.
    void SetPlainMixFormat(const WAVEFORMATEX& format);
    void SetVolumeSteps(std::uint32_t step, std::uint32_t stepCount);
    void FailCall(const std::string& name, HRESULT hr, int nth = 1);
    void SetPackets(std::vector<FakePacket> packets);
    void OnPass(
        std::function<void(std::size_t pass)> hook);  // at every GetNextPacketSize, with its pass number
    void OnScriptEnd(std::function<void()> hook);
    // The next pass takes `packet` (the script's later entries move one pass on); the capture
    // client's wakeup is notified.
    void HandPacket(FakePacket packet);

    std::vector<std::string> Calls() const;
    std::size_t CountCalls(const std::string& prefix) const;
    void ClearCalls();
    std::uint32_t VolumeStep() const;
    int LiveObjects() const;  // fake objects made and not yet released

    HRESULT CreateDeviceEnumerator(std::uint32_t clsContext,
                                   std::shared_ptr<IMMDeviceEnumerator>* out) override;
    MMTASK_HANDLE SetThreadTask(const char16_t* taskName, std::uint32_t* taskIndex) override;
    bool RevertThreadTask(MMTASK_HANDLE task) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace platform
