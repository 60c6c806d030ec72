// The loopback capture of "the default playback device" for the program's whole life: one
// LoopbackStream at a time, replaced as the desktop changes under it, all into one packet queue in
// the format agreed at the start (the server converts from each sink's own).
//
// A follower thread watches, twice a second:
// - the recorded sink went away (unplugged, profile changed): a stream on the default sink of that
//   moment takes over;
// - the user chose another default sink: the stream moves to it (our own redirect, being made the
//   default by the stream, is not a choice of the user's);
// - the connection dropped (the server restarted or ended): it connects again four times a second
//   and, once a server answers, records its default sink.
// While no stream runs the queue simply receives nothing (the capture then sees silence and idles).
// Each move, loss and reconnection is said in one line on stderr.
//
// The look costs no round trip to the server unless something changed: the follower listens to
// the connection's server and sink events (a new default, a sink added or removed), and asks the
// server for its default sink only after one of them, when the stream has failed, after a
// reconnection, and as a safety net every kSafetyAskEvery looks (the subscription itself is
// asked for without an answer, so a refused one would otherwise go unseen).
//
// Threads: Open, Start and the destructor on the owner's thread; Queue() and Alive() on the
// capture thread; the follower thread of its own, ended and joined by the destructor; the event
// listener on the connection's loop thread (it only raises m_lookAgain). The current
// connection and stream are guarded by m_mutex; a stream's callbacks run on its connection's loop
// thread, and only one stream at a time writes into the queue (the old one is closed before the new
// one opens).

#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/pulse/loopback_stream.h"
#include "platform/audio/pulse/packet_queue.h"
#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/pulse/pulse_formats.h"
#include "platform/result.h"

namespace platform::pulse {

class FollowingLoopback {
public:
    // Opens the first stream on `sinkName` on `context` (failing as LoopbackStream::Open does), then
    // starts following.
    static HRESULT Open(const std::shared_ptr<PulseContext>& context, const std::string& sinkName,
                        const LoopbackFormat& format, unsigned fragmentMs, std::shared_ptr<FollowingLoopback>* out);
    ~FollowingLoopback();
    FollowingLoopback(const FollowingLoopback&) = delete;
    FollowingLoopback& operator=(const FollowingLoopback&) = delete;

    // Packets flow from now on, from this stream and every later one.
    HRESULT Start();

    PacketQueue& Queue() { return *m_queue; }
    // True for the object's life: a lost device or server is followed, never handed on.
    bool Alive() const { return true; }

private:
    FollowingLoopback(const LoopbackFormat& format, unsigned fragmentMs);

    void Follow();
    // m_mutex held. One pass of the follower.
    void Check();
    // m_mutex held. Closes the current stream and opens one on `sink` of the current connection.
    bool OpenOn(const std::string& sink);
    void CloseStream();
    // m_mutex held. Starts and stops listening to the current connection's events.
    void Listen();
    void StopListening();

    // Looks between two asks of the server while no event came (500 ms each: 5 s).
    static constexpr int kSafetyAskEvery = 10;

    const LoopbackFormat m_format;
    const unsigned m_fragmentMs;
    std::shared_ptr<PacketQueue> m_queue;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_started = false;
    bool m_lost = false;  // the connection is gone; reconnecting
    std::shared_ptr<PulseContext> m_context;
    std::shared_ptr<LoopbackStream> m_stream;
    std::string m_sink;  // the sink recorded (the speakers, behind a redirect of ours)
    int m_listener = 0;  // on m_context; 0: not listening
    int m_looksSinceAsk = 0;
    std::atomic<bool> m_lookAgain{true};  // an event came since the last ask (set on the loop thread)
    std::thread m_follower;
};

}  // namespace platform::pulse
