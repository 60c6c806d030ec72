// One connection to the session's sound server (PulseAudio, or PipeWire's PulseAudio server): a
// libpulse threaded main loop and a context on it.
//
// Threads: libpulse runs its callbacks on the main loop's own thread. Every other thread calls into
// libpulse only while it holds the loop's lock (PulseContext::Lock); Wait and Await are called with
// the lock held, from any thread but the loop's. Objects built on the connection (devices, streams)
// hold a std::shared_ptr to it, so the connection ends after the last of them.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::pulse {

class PulseContext {
public:
    // Upper bound of every wait for the server (connecting, a query, a stream becoming ready).
    static constexpr unsigned kTimeoutMs = 5000;

    // Connects without starting a server. AUDCLNT_E_SERVICE_NOT_RUNNING when no server answers.
    static HRESULT Connect(std::shared_ptr<PulseContext>* out);

    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    class Lock {
    public:
        explicit Lock(PulseContext& context) : m_loop(context.m_loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    pa_context* Context() const { return m_context; }
    pa_threaded_mainloop* Loop() const { return m_loop; }
    // True while the connection is up (any thread).
    bool Alive() const { return m_alive.load(std::memory_order_acquire); }
    // The server is PipeWire's PulseAudio server (its sink monitors are taken before the sink volume).
    bool IsPipeWire() const { return m_isPipeWire; }

    // Lock held: waits until `done` holds, the connection fails, or `timeoutMs` pass. Returns done().
    bool Wait(const std::function<bool()>& done, unsigned timeoutMs = kTimeoutMs);
    // Lock held: waits for `operation` to finish and releases it; a late one is cancelled. True when it
    // finished (its callback has run). Null (the request could not be made) gives false.
    bool Await(pa_operation* operation, unsigned timeoutMs = kTimeoutMs);
    // Wakes Wait (from the loop's callbacks).
    void Signal() { pa_threaded_mainloop_signal(m_loop, 0); }

    // Server events (sinks, sink inputs, the server's defaults), fanned out on the loop's thread.
    // Lock held for both calls; the first listener subscribes the connection to these events.
    using Listener = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;
    int AddListener(Listener listener);
    void RemoveListener(int id);

private:
    PulseContext() = default;

    static void OnState(pa_context* context, void* self);
    static void OnEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    std::atomic<bool> m_alive{false};
    bool m_failed = false;  // loop thread / lock held
    bool m_isPipeWire = false;
    bool m_subscribed = false;
    int m_nextListener = 1;
    std::vector<std::pair<int, Listener>> m_listeners;
};

}  // namespace platform::pulse
