/*
 * Keeps one capture stream running on the current default speakers by having a follower thread
 * call Check over and over. Check first restores the connection, then decides whether the server
 * must be asked for its default sink, and last replaces the stream if that is needed. Connection,
 * stream and flags are guarded by m_mutex, which is taken before the connection's own lock. The
 * event listener takes neither and only raises an atomic flag, so it cannot block against a
 * follower holding m_mutex.
 */
#include "platform/audio/pulse/following_loopback.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/audio/audio_client.h"
#include "platform/audio/pulse/pulse_queries.h"
#include "platform/audio/pulse/speaker_redirect.h"
#include "platform/log.h"

namespace platform::pulse {
namespace {

constexpr auto kCheckEvery = std::chrono::milliseconds(500);
// While the server is away: a try costs a failed connect, and the capture resumes this much sooner
// after a restart (once a second, it resumed 0.2-1.3 s after the server was back).
constexpr auto kReconnectEvery = std::chrono::milliseconds(250);

bool IsOwnRedirect(const std::string& name) {
    // The closing underscore keeps process numbers apart: with process 12, a redirect of process
    // 123 does not match.
    const std::string own = std::string(SpeakerRedirect::kNamePrefix) + std::to_string(::getpid()) + "_";
    return name.rfind(own, 0) == 0;
}

// The default sink of the connection (the speakers behind a redirect of any process); empty when
// there is none or the server does not answer.
std::string DefaultSpeakers(PulseContext& context) {
    PulseContext::Lock lock(context);
    std::string name;
    SinkFacts sink;
    if (!QueryDefaultSinkName(context, &name) || name.empty() || !QuerySink(context, name, &sink)) {
        return {};
    }
    // Resolving a redirect to the sink behind it lets Check compare the result with m_sink, which
    // names speakers too.
    if (name.rfind(SpeakerRedirect::kNamePrefix, 0) == 0 && !sink.masterDevice.empty()) {
        return sink.masterDevice;
    }
    return name;
}

}  // namespace

// The queue is made once here and passed to every stream, so the reader's queue stays the same
// across moves.
FollowingLoopback::FollowingLoopback(const LoopbackFormat& format, unsigned fragmentMs)
    : m_format(format), m_fragmentMs(fragmentMs), m_queue(LoopbackStream::NewQueue(format)) {}

HRESULT FollowingLoopback::Open(const std::shared_ptr<PulseContext>& context, const std::string& sinkName,
                                const LoopbackFormat& format, unsigned fragmentMs,
                                std::shared_ptr<FollowingLoopback>* out) {
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<FollowingLoopback> self(new FollowingLoopback(format, fragmentMs));
    const HRESULT hr =
        LoopbackStream::Open(context, sinkName, format, fragmentMs, self->m_queue, &self->m_stream);
    if (Failed(hr)) {
        return hr;
    }
    self->m_context = context;
    self->m_sink = sinkName;
    {
        std::lock_guard lock(self->m_mutex);
        self->Listen();
    }
    // The thread gets a raw pointer because a shared one would keep the object alive and its
    // destructor would never run. The destructor joins the thread, so the pointer stays valid.
    self->m_follower = std::thread([raw = self.get()] { raw->Follow(); });
    *out = std::move(self);
    return S_OK;
}

FollowingLoopback::~FollowingLoopback() {
    {
        // Setting the flag under the mutex keeps the follower from missing the wake-up between
        // testing m_stop and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_follower.joinable()) {
        m_follower.join();
    }
    // The follower has ended, so m_mutex is not needed. Stream and listener go while the
    // connection they use is still held.
    CloseStream();
    StopListening();
    m_context.reset();
}

void FollowingLoopback::Listen() {
    PulseContext::Lock lock(*m_context);
    m_listener = m_context->AddListener([this](pa_subscription_event_type_t type, std::uint32_t /*index*/) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Changes to an existing sink are ignored; only sinks that come or go, and server events,
        // call for a new look.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
            (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE)) {
            m_lookAgain.store(true, std::memory_order_release);
        }
    });
    // Changes made before the listener was in place were not reported, so the next look has to ask
    // the server.
    m_lookAgain.store(true, std::memory_order_release);
}

void FollowingLoopback::StopListening() {
    if (m_context && m_listener != 0) {
        PulseContext::Lock lock(*m_context);
        m_context->RemoveListener(m_listener);
    }
    m_listener = 0;
}

HRESULT FollowingLoopback::Start() {
    std::lock_guard lock(m_mutex);
    if (m_started) {
        return AUDCLNT_E_NOT_STOPPED;
    }
    // Set before the stream is tried, so that OpenOn starts any later stream even if this one
    // fails.
    m_started = true;
    if (m_stream) {
        const HRESULT hr = m_stream->Start();
        if (Failed(hr) && hr != AUDCLNT_E_NOT_STOPPED) {
            CloseStream();  // the follower opens another one
        }
    }
    return S_OK;
}

void FollowingLoopback::Follow() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // The wait releases m_mutex, which lets Start and the destructor in. Check then runs with
        // it held again.
        m_wake.wait_for(lock, m_lost ? kReconnectEvery : kCheckEvery, [this] { return m_stop; });
        if (!m_stop) {
            Check();
        }
    }
}

void FollowingLoopback::CloseStream() {
    m_stream.reset();  // disconnects: its connection's loop thread writes no more
}

// On failure m_stream stays null, which makes the next look try again; m_sink changes only on
// success.
bool FollowingLoopback::OpenOn(const std::string& sink) {
    CloseStream();
    std::shared_ptr<LoopbackStream> stream;
    if (Failed(LoopbackStream::Open(m_context, sink, m_format, m_fragmentMs, m_queue, &stream))) {
        return false;
    }
    if (m_started && Failed(stream->Start())) {
        return false;
    }
    m_stream = std::move(stream);
    m_sink = sink;
    return true;
}

void FollowingLoopback::Check() {
    if (!m_context || !m_context->Alive()) {
        // Runs once per outage, so the warning is not repeated with each failed attempt.
        if (!m_lost) {
            m_lost = true;
            CloseStream();
            StopListening();
            m_context.reset();
            LogLine(LogPriority::Warning, "sound server lost; capture resumes when it is back");
        }
        std::shared_ptr<PulseContext> context;
        if (Failed(PulseContext::Connect(&context))) {
            return;
        }
        m_context = std::move(context);
        m_lost = false;
        Listen();
        LogLine(LogPriority::Notice, "reconnected to the sound server");
    }
    const bool streamFailed = !m_stream || !m_stream->Alive();
    // An ask resets the count to 0, so without events the tenth look asks again: 10 x 500 ms = 5
    // s.
    const bool safetyAsk = ++m_looksSinceAsk >= kSafetyAskEvery;
    // The exchange comes first so that the flag is always consumed. Clearing it before the query
    // means an event arriving during the query causes another ask.
    if (!m_lookAgain.exchange(false, std::memory_order_acq_rel) && !streamFailed && !safetyAsk) {
        return;  // nothing changed that the server told of
    }
    m_looksSinceAsk = 0;
    const std::string speakers = DefaultSpeakers(*m_context);
    // With no default known, a stream that is still alive goes on recording.
    if (speakers.empty()) {
        if (m_stream && !m_stream->Alive()) {
            CloseStream();  // its sink is gone and there is no default to go to yet
        }
        return;
    }
    // Tested afresh, because the stream can fail on the loop thread while the server is being
    // asked.
    const bool streamGone = !m_stream || !m_stream->Alive();
    const bool defaultMoved = speakers != m_sink && !IsOwnRedirect(speakers);
    if (!streamGone && !defaultMoved) {
        return;
    }
    // Must be worked out before OpenOn, which overwrites m_sink.
    const bool sameSink = speakers == m_sink;
    if (OpenOn(speakers)) {
        LogLinef(LogPriority::Notice, "capture %s sink %s", sameSink ? "resumed on" : "moved to", speakers.c_str());
    }
}

}  // namespace platform::pulse
