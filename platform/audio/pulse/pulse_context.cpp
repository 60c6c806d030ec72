/*
 * Keeps one connection to the sound server on a libpulse loop thread and lets other threads wait
 * for its asynchronous answers. Callbacks on the loop thread note a result and signal; Wait and
 * Await sleep on the loop, which gives up the lock meanwhile, and test again after each signal.
 * Both therefore need the lock held and must not be called on the loop thread. Server events fan
 * out to the listeners, and the end of the connection goes to the lost callback.
 */
#include "platform/audio/pulse/pulse_context.h"

#include <cstring>

#include "platform/audio/audio_client.h"

// libpulse hands memory between its threads through lock-free lists built on atomics that the
// thread sanitizer cannot see (the library is not instrumented), so in a process with more than one
// libpulse main loop it reports races between the library's own accesses. Reports whose accesses
// come from inside the library's common part are dropped; our code, callbacks included, is still
// checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon-*.so\n";
}
#endif
namespace platform::pulse {
namespace {

void SignalLoop(pa_operation* /*operation*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Lives on Connect's stack. That works because Await cancels a request it gives up on, after which
// OnServerInfo is no longer called.
struct ServerName {
    PulseContext* context;
    std::string name;
    bool done = false;
};

void OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* user) {
    auto* result = static_cast<ServerName*>(user);
    // `info` is null when the request failed; the name then stays empty, but the wait still has to
    // end.
    if (info != nullptr && info->server_name != nullptr) {
        result->name = info->server_name;
    }
    result->done = true;
    result->context->Signal();
}

}  // namespace

HRESULT PulseContext::Connect(std::shared_ptr<PulseContext>* out) {
    std::shared_ptr<PulseContext> self(new PulseContext);
    self->m_loop = pa_threaded_mainloop_new();
    if (self->m_loop == nullptr) {
        return E_OUTOFMEMORY;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sonvelle");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "sonvelle");
    self->m_context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->m_loop), "Sonvelle", props);
    pa_proplist_free(props);
    if (self->m_context == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Set before connecting, so that no state change is missed.
    pa_context_set_state_callback(self->m_context, &PulseContext::OnState, self.get());
    if (pa_threaded_mainloop_start(self->m_loop) < 0) {
        return E_FAIL;
    }
    // Declared after `self`, so an early return unlocks first and destroys the context second; its
    // destructor stops the loop, which must not happen with the lock held.
    Lock lock(*self);
    if (pa_context_connect(self->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    // Ends early when OnState reports failure, so a missing server does not cost the whole
    // timeout.
    if (!self->Wait([&] { return self->m_alive.load(); })) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    ServerName server{self.get(), {}, false};
    if (!self->Await(pa_context_get_server_info(self->m_context, OnServerInfo, &server)) || !server.done) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    // PipeWire's PulseAudio server puts its own name inside a longer one, as in "PulseAudio (on
    // PipeWire ...)", hence a search and not a comparison.
    self->m_isPipeWire = server.name.find("PipeWire") != std::string::npos;
    *out = std::move(self);
    return S_OK;
}

// Also cleans up after a Connect that failed halfway, so either pointer may still be null.
PulseContext::~PulseContext() {
    if (m_loop == nullptr) {
        return;
    }
    if (m_context != nullptr) {
        {
            Lock lock(*this);
            // Disconnecting runs OnState with the terminated state; without this the owner would
            // be told of a loss that is a normal shutdown.
            m_lost = nullptr;
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
    }
    // Stopping joins the loop thread, which needs the lock to finish, so the block above has to
    // release it first.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void PulseContext::OnState(pa_context* context, void* user) {
    auto* self = static_cast<PulseContext*>(user);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->m_alive.store(true, std::memory_order_release);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->m_failed = true;
            self->m_alive.store(false, std::memory_order_release);
            if (self->m_lost) {
                // Moved out before the call, so it runs once at most and may itself set a new
                // callback without destroying the one that is running.
                const std::function<void()> lost = std::move(self->m_lost);
                self->m_lost = nullptr;
                lost();
            }
            break;
        default:
            break;
    }
    self->Signal();
}

bool PulseContext::Wait(const std::function<bool()>& done, unsigned timeoutMs) {
    if (done()) {
        return true;
    }
    struct Timer {
        PulseContext* self;
        bool expired;
    } timer{this, false};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC);
    // The loop's wait has no time limit of its own, so a timer event on the loop supplies the
    // signal that ends it.
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const timeval* /*tv*/, void* user) {
            auto* t = static_cast<Timer*>(user);
            t->expired = true;
            t->self->Signal();
        },
        &timer);
    while (!done() && !timer.expired && !m_failed) {
        pa_threaded_mainloop_wait(m_loop);
    }
    // The event points at `timer` on this stack and must be gone before the return.
    api->time_free(event);
    return done();
}

// Takes over the caller's reference and drops it on every path. True means the answer came, not
// that the server granted the request; null, a timeout or a lost connection gives false.
bool PulseContext::Await(pa_operation* operation, unsigned timeoutMs) {
    if (operation == nullptr) {
        return false;
    }
    pa_operation_set_state_callback(operation, SignalLoop, m_loop);
    const bool finished =
        Wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeoutMs);
    if (!finished) {
        pa_operation_cancel(operation);
    }
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

int PulseContext::AddListener(Listener listener, pa_subscription_mask_t mask) {
    // A subscription replaces the one before it, so the union is sent, and only when it grows:
    // with 1 subscribed, adding 4 sends 5, and adding 1 later sends nothing.
    if ((m_subscribed | mask) != m_subscribed) {
        m_subscribed |= mask;
        pa_context_set_subscribe_callback(m_context, &PulseContext::OnEvent, this);
        pa_operation* op =
            pa_context_subscribe(m_context, static_cast<pa_subscription_mask_t>(m_subscribed), nullptr, nullptr);
        if (op != nullptr) {
            // Drops only our reference; the request still goes out, and nobody waits for it.
            pa_operation_unref(op);
        }
    }
    const int id = m_nextListener++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void PulseContext::SetLostCallback(std::function<void()> lost) {
    m_lost = std::move(lost);
}

void PulseContext::RemoveListener(int id) {
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->first == id) {
            m_listeners.erase(it);
            return;
        }
    }
}

// Runs on the loop thread with the lock held. Every listener gets every subscribed event, also
// those only another listener asked for, so each must check the type itself.
void PulseContext::OnEvent(pa_context* /*context*/, pa_subscription_event_type_t type, std::uint32_t index,
                           void* user) {
    auto* self = static_cast<PulseContext*>(user);
    // A listener may remove itself; work on a copy of the list.
    const auto listeners = self->m_listeners;
    for (const auto& [id, listener] : listeners) {
        listener(type, index);
    }
}

}  // namespace platform::pulse
