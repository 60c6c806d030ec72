// The loopback stream of one sink: a record stream on its monitor, and the gate that decides which
// of the monitor's audio is handed on.
//
// A sink's monitor delivers audio (silence included) all the time the sink runs, whether anything
// plays or not. Packets are handed on only while at least one uncorked playback stream (sink input)
// plays to the recorded sink, and then all of them, silence included: the count is kept from the
// server's sink, sink-input and server events (sink state alone is no guide: on PipeWire a paused
// stream keeps its sink running). On PulseAudio the stream records the monitor of a SpeakerRedirect
// in front of the sink, and counts the streams on that; a stream that appears on the speakers
// themselves is moved onto the redirect. While none plays the record stream stays
// corked, so an idle PC costs neither this process nor the server a wake-up per fragment, and the
// sink may suspend; it is uncorked as soon as the count rises.
//
// Threads: Open, Start and the destructor on the owner's thread; the read and event callbacks on the
// libpulse loop thread (the read callback notifies the queue's Arrivals after it handed audio on);
// Queue() and Alive() on the capture thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/pulse/packet_queue.h"
#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/pulse/pulse_formats.h"
#include "platform/audio/pulse/speaker_redirect.h"
#include "platform/result.h"

namespace platform::pulse {

class LoopbackStream {
public:
    // Connects a corked record stream on `sinkName`'s monitor (through a redirect on PulseAudio) in
    // `format` (the server converts from the sink's own), with fragments of `fragmentMs`
    // milliseconds, or the server's smallest worth asking for when that is more (10 ms on
    // PulseAudio, 5 ms on PipeWire), 10 ms at most. Its audio goes into `queue` (one stream at a
    // time writes into a queue).
    static HRESULT Open(const std::shared_ptr<PulseContext>& context, const std::string& sinkName,
                        const LoopbackFormat& format, unsigned fragmentMs, std::shared_ptr<PacketQueue> queue,
                        std::shared_ptr<LoopbackStream>* out);
    // A queue for `format`'s streams.
    static std::shared_ptr<PacketQueue> NewQueue(const LoopbackFormat& format);
    ~LoopbackStream();
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    // From now on packets arrive while something plays (the stream is uncorked when it does).
    HRESULT Start();

    PacketQueue& Queue() { return *m_queue; }
    // False once the stream or the connection has failed (the sink went away, the server ended).
    bool Alive() const { return m_alive.load(std::memory_order_acquire) && m_context->Alive(); }

private:
    explicit LoopbackStream(std::shared_ptr<PulseContext> context) : m_context(std::move(context)) {}

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
    static void OnSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    void OnEvent(pa_subscription_event_type_t type);
    void Recount();
    // Corks or uncorks the record stream; asks the server only when that changes.
    void Flow(bool on);

    std::shared_ptr<PulseContext> m_context;
    std::unique_ptr<SpeakerRedirect> m_redirect;
    std::uint32_t m_sinkIndex = PA_INVALID_INDEX;      // the recorded sink (the redirect, if any)
    std::uint32_t m_speakersIndex = PA_INVALID_INDEX;  // the speakers behind the redirect
    pa_stream* m_stream = nullptr;
    std::shared_ptr<PacketQueue> m_queue;
    std::atomic<bool> m_alive{false};
    int m_listener = 0;

    // Loop thread (or owner with the lock held):
    bool m_started = false;
    bool m_rendering = false;         // the gate: an uncorked stream plays to the sink
    bool m_flowing = false;           // the record stream is uncorked
    pa_operation* m_count = nullptr;  // the recount in flight
    bool m_countAgain = false;        // an event came while it was in flight
    int m_counted = 0;
};

}  // namespace platform::pulse
