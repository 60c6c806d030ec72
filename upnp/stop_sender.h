// Sends Stop to renderers from helper threads, so that no caller waits for a renderer that does not
// answer. The one place the program's Stops go through: at most one Stop under way per renderer; a
// Stop asked for while one to the same renderer is under way is sent once more after it (the
// renderer may have been sent Play in between), never queued twice. A renderer is known by its
// identity (UDN), so two objects of one device found by different searches count as one.
//
// Threads: Send, WaitFor and WaitAll may be called from any thread. Each Stop runs on a helper
// thread of its own, so Stops to different renderers never wait for each other. No lock of this
// class is held across a network call. The owner calls WaitAll (or destroys it) before the
// renderers' users go: a pending Stop holds its renderer.
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text.h"

class CMediaRenderer;

class CStopSender {
public:
    CStopSender() = default;
    ~CStopSender();
    CStopSender(const CStopSender&) = delete;
    CStopSender& operator=(const CStopSender&) = delete;

    // Sends `renderer` Stop soon; returns at once.
    void Send(std::shared_ptr<CMediaRenderer> renderer);
    // Before a start sequence: drops a repeat that is still to go and waits until no Stop to
    // `renderer` is under way, so the Stop cannot land after the sequence's Play. Bounded by one
    // action's time-out.
    void WaitFor(const CMediaRenderer& renderer);
    // Waits for every Stop under way; they run side by side, so about one action's time-out at most.
    void WaitAll();

private:
    void Run(std::shared_ptr<CMediaRenderer> renderer);

    std::mutex m_mutex;
    std::condition_variable m_done;
    std::map<platform::WString, bool> m_underWay;  // identity -> send once more when done
    std::vector<std::future<void>> m_threads;
};
