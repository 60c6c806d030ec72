// The audio client of one playback device and the capture client of its loopback stream.
//
// IAudioClient opens a stream on the device it was activated on. This platform offers one kind of
// stream: a shared-mode loopback capture of what the device plays, in the device's mix format.
// IAudioCaptureClient hands out the captured audio in packets of whole frames.
//
// Threads: Initialize, GetService and Start are called on one thread (the owner's); the capture
// client is then used by one thread at a time (the capture thread), which may differ from the
// thread that made it. Objects are shared: holding a std::shared_ptr is holding a reference. A
// capture client keeps its stream alive after the audio client is released.
//
// A capture client may announce its packets: it owns a Wakeup (PacketWakeup) that it notifies,
// from whatever thread delivers the audio, each time packets become available. The capture thread
// ties its idle pauses to it (platform::SetSleepWakeup) so that a wide idle slack does not hold
// back the first packet after a silence.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/guid.h"
#include "platform/audio/wave_format.h"
#include "platform/result.h"

namespace platform {

class Wakeup;

using REFERENCE_TIME = std::int64_t;  // units of 100 ns

enum AUDCLNT_SHAREMODE : std::uint32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;

// Packet flags of IAudioCaptureClient::GetBuffer.
constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;  // audio was lost before this packet
constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;              // treat the packet as silence
constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = MakeResult(0x08890001u);  // success: no packet waiting
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = MakeResult(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = MakeResult(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = MakeResult(0x88890003u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED =
    MakeResult(0x88890004u);  // the device or its server went away
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = MakeResult(0x88890005u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = MakeResult(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = MakeResult(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = MakeResult(0x88890009u);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = MakeResult(0x88890010u);  // no sound server
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = MakeResult(0x8889000Eu);

constexpr GUID IID_IAudioClient = MakeLocalGuid(1, 1);
constexpr GUID IID_IAudioCaptureClient = MakeLocalGuid(1, 2);

class IAudioCaptureClient {
public:
    virtual ~IAudioCaptureClient() = default;
    // Frames in the next packet; 0 when none is waiting.
    virtual HRESULT GetNextPacketSize(std::uint32_t* frames) = 0;
    // The next packet: its frames in the mix format (valid until ReleaseBuffer), its frame count and
    // flags. No packet waiting: AUDCLNT_S_BUFFER_EMPTY with a null pointer and 0 frames. The two
    // positions are optional (null: not wanted). A second GetBuffer before ReleaseBuffer fails.
    virtual HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                              std::uint64_t* devicePosition, std::uint64_t* qpcPosition) = 0;
    // Gives the packet back: `frames` is the count GetBuffer gave (0 is also accepted, and is the
    // call to make after AUDCLNT_S_BUFFER_EMPTY).
    virtual HRESULT ReleaseBuffer(std::uint32_t frames) = 0;
    // The wakeup notified when packets arrive, owned by the client and valid for its life; null
    // when the client does not announce its packets (the default). Any thread may call this one
    // (the owner notifies the wakeup to end the capture thread's pause when it stops it).
    virtual Wakeup* PacketWakeup() { return nullptr; }
};

class IAudioClient {
public:
    virtual ~IAudioClient() = default;
    // The device's mix format, allocated with CoTaskMemAlloc (a WAVEFORMATEXTENSIBLE when its tag says
    // so); the caller frees it with CoTaskMemFree.
    virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
    // Opens the stream. Supported: AUDCLNT_SHAREMODE_SHARED with AUDCLNT_STREAMFLAGS_LOOPBACK and the
    // mix format. `bufferDuration` (100-ns units) is the packet rhythm asked for; `periodicity` must be
    // 0 and `sessionGuid` may be null.
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, std::uint32_t streamFlags,
                               REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                               const WAVEFORMATEX* format, const GUID* sessionGuid) = 0;
    // IID_IAudioCaptureClient after a successful Initialize.
    virtual HRESULT GetService(const GUID& iid, std::shared_ptr<IAudioCaptureClient>* out) = 0;
    // Starts the stream: packets arrive while some application plays to the device.
    virtual HRESULT Start() = 0;
};

}  // namespace platform
