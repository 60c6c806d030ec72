#include "platform/audio/pulse/loopback_stream.h"

#include <algorithm>

#include "platform/audio/audio_client.h"
#include "platform/audio/pulse/pulse_queries.h"

namespace platform::pulse {
namespace {

constexpr unsigned kMinFragmentMs = 2;
constexpr unsigned kMaxFragmentMs = 10;

// The smallest fragment (what the server hands over at once) asked of each server, measured with
// bench/capture/capture_bench against a plain record stream with 10 ms fragments on the same sink.
// PulseAudio: 10 ms. Asking less makes the server run the recorded sink (the speakers, for every
// application) at that latency and wakes our loop thread that much more often (2 ms: 1.9 % of a
// core while nothing plays, against 0.5 %), yet it brought the clicks no earlier here (added over
// the floor, p50: +3.5 ms with 2 ms fragments, +2.8 ms with 10 ms). PipeWire: 5 ms, its smallest
// (256 frames at 48 kHz; it raises 2 ms to that anyway); 10 ms fragments there add 3-4 ms over the
// floor, 5 ms ones arrive 1.5 ms before it.
unsigned FragmentFloorMs(const PulseContext& context) {
    return context.IsPipeWire() ? 5 : 10;
}
constexpr unsigned kQueueMs = 500;     // what the capture thread may fall behind before audio is lost
constexpr unsigned kMaxPacketMs = 10;  // the largest packet handed out
constexpr std::size_t kMaxPacketFrames = 1000;  // keeps later packets within 1000 x the smallest first one

}  // namespace

std::shared_ptr<PacketQueue> LoopbackStream::NewQueue(const LoopbackFormat& format) {
    const std::size_t frameBytes = pa_frame_size(&format.sampleSpec);
    const std::size_t rate = format.sampleSpec.rate;
    return std::make_shared<PacketQueue>(frameBytes, rate * kQueueMs / 1000,
                                         std::min<std::size_t>(rate * kMaxPacketMs / 1000, kMaxPacketFrames));
}

HRESULT LoopbackStream::Open(const std::shared_ptr<PulseContext>& context, const std::string& sinkName,
                             const LoopbackFormat& format, unsigned fragmentMs, std::shared_ptr<PacketQueue> queue,
                             std::shared_ptr<LoopbackStream>* out) {
    std::shared_ptr<LoopbackStream> self(new LoopbackStream(context));
    PulseContext::Lock lock(*context);

    SinkFacts sink;
    if (!QuerySink(*context, sinkName, &sink)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (!context->IsPipeWire()) {
        // Without a redirect (a server that refuses the module) the speakers' own monitor is
        // recorded: at full level as long as the speakers are not turned down.
        self->m_redirect = SpeakerRedirect::Create(*context, sink);
        if (self->m_redirect) {
            self->m_speakersIndex = sink.index;
            sink = self->m_redirect->Sink();
        }
    }
    self->m_sinkIndex = sink.index;

    self->m_queue = std::move(queue);

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    self->m_stream =
        pa_stream_new_with_proplist(context->Context(), "Loopback", &format.sampleSpec, &format.map, props);
    pa_proplist_free(props);
    if (self->m_stream == nullptr) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    pa_stream_set_state_callback(self->m_stream, &LoopbackStream::OnStreamState, self.get());
    pa_stream_set_read_callback(self->m_stream, &LoopbackStream::OnRead, self.get());

    fragmentMs = std::clamp(std::max(fragmentMs, FragmentFloorMs(*context)), kMinFragmentMs, kMaxFragmentMs);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentMs * PA_USEC_PER_MSEC, &format.sampleSpec));
    // Small fragments need ADJUST_LATENCY (without it the server sends seconds-long ones); the sink
    // is never followed elsewhere (DONT_MOVE: when it goes away, the stream fails).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(self->m_stream, sink.monitorSource.c_str(), &attr, flags) < 0) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    const bool ready = context->Wait([&] {
        const pa_stream_state_t state = pa_stream_get_state(self->m_stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    if (!ready || pa_stream_get_state(self->m_stream) != PA_STREAM_READY) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    self->m_alive.store(true, std::memory_order_release);

    LoopbackStream* raw = self.get();
    self->m_listener = context->AddListener(
        [raw](pa_subscription_event_type_t type, std::uint32_t /*index*/) { raw->OnEvent(type); });
    self->Recount();
    *out = std::move(self);
    return S_OK;
}

LoopbackStream::~LoopbackStream() {
    PulseContext::Lock lock(*m_context);
    if (m_listener != 0) {
        m_context->RemoveListener(m_listener);
    }
    if (m_count != nullptr) {
        pa_operation_cancel(m_count);
        pa_operation_unref(m_count);
        m_count = nullptr;
    }
    if (m_stream != nullptr) {
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    m_redirect.reset();
}

HRESULT LoopbackStream::Start() {
    PulseContext::Lock lock(*m_context);
    if (!Alive()) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (m_started) {
        return AUDCLNT_E_NOT_STOPPED;
    }
    if (m_rendering) {
        auto onDone = [](pa_stream* /*s*/, int /*success*/, void* /*user*/) {};
        if (!m_context->Await(pa_stream_cork(m_stream, 0, onDone, nullptr))) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        m_flowing = true;
    }
    m_started = true;
    return S_OK;
}

void LoopbackStream::Flow(bool on) {
    if (on == m_flowing || !Alive()) {
        return;
    }
    pa_operation* op = pa_stream_cork(m_stream, on ? 0 : 1, nullptr, nullptr);
    if (op != nullptr) {
        pa_operation_unref(op);
        m_flowing = on;
    }
}

void LoopbackStream::OnStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<LoopbackStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        self->m_alive.store(false, std::memory_order_release);
    }
    self->m_context->Signal();
}

void LoopbackStream::OnRead(pa_stream* stream, std::size_t /*bytes*/, void* user) {
    auto* self = static_cast<LoopbackStream*>(user);
    bool handedOn = false;
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) {
            return;
        }
        if (self->m_rendering && self->m_started) {
            if (data != nullptr) {
                self->m_queue->Push(static_cast<const std::uint8_t*>(data), length);
                handedOn = true;
            } else {
                self->m_queue->Skip(length);  // a hole in the recording
            }
        }
        pa_stream_drop(stream);
    }
    if (handedOn) {
        self->m_queue->Arrivals().Notify();  // ends the capture thread's idle pause
    }
}

void LoopbackStream::OnEvent(pa_subscription_event_type_t type) {
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SINK:
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        case PA_SUBSCRIPTION_EVENT_SERVER:
            Recount();
            break;
        default:
            break;
    }
}

// One recount at a time: an event during a recount asks for another one after it, so the last
// answer always reflects the last event.
void LoopbackStream::Recount() {
    if (m_count != nullptr) {
        m_countAgain = true;
        return;
    }
    m_counted = 0;
    m_count = pa_context_get_sink_input_info_list(m_context->Context(), &LoopbackStream::OnSinkInput, this);
}

void LoopbackStream::OnSinkInput(pa_context* /*context*/, const pa_sink_input_info* info, int eol,
                                 void* user) {
    auto* self = static_cast<LoopbackStream*>(user);
    if (eol == 0) {
        if (info == nullptr) {
            return;
        }
        if (info->sink == self->m_sinkIndex && info->corked == 0) {
            ++self->m_counted;
        }
        // A stream that started on the speakers themselves (an application's own choice of
        // device, a restored stream) or was moved there is taken onto the redirect, so that it is
        // heard, recorded and counted like the rest; the move brings another event and recount.
        if (self->m_redirect && info->sink == self->m_speakersIndex &&
            info->owner_module != self->m_redirect->Module()) {
            pa_operation* move = pa_context_move_sink_input_by_index(self->m_context->Context(), info->index,
                                                                     self->m_sinkIndex, nullptr, nullptr);
            if (move != nullptr) {
                pa_operation_unref(move);
            }
        }
        return;
    }
    if (eol > 0) {
        self->m_rendering = self->m_counted > 0;
        if (self->m_started) {
            self->Flow(self->m_rendering);
        }
    }
    if (self->m_count != nullptr) {
        pa_operation_unref(self->m_count);
        self->m_count = nullptr;
    }
    if (self->m_countAgain) {
        self->m_countAgain = false;
        self->Recount();
    }
}

}  // namespace platform::pulse
