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

    // Server events, fanned out on the loop's thread to every listener. Lock held for both calls;
    // the connection is subscribed to the events of every listener's mask (by default sinks, sink
    // inputs and the server's defaults).
    using Listener = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;
    static constexpr auto kDeviceEvents = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
    int AddListener(Listener listener, pa_subscription_mask_t mask = kDeviceEvents);
    void RemoveListener(int id);
    // Lock held: `lost` is called once, on the loop's thread, when the connection fails or the
    // server ends it (never for the connection's own end in the destructor). Empty: none.
    void SetLostCallback(std::function<void()> lost);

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
    unsigned m_subscribed = 0;  // the mask subscribed to
    std::function<void()> m_lost;  // loop thread / lock held
    int m_nextListener = 1;
    std::vector<std::pair<int, Listener>> m_listeners;
};

}  // namespace platform::pulse
