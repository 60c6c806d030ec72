/*
 * Sends Stop to renderers from helper threads, with one task per identity at a time. An m_underWay
 * entry lives from Send until Run finishes; its flag asks for a repeat, so three Sends during one
 * Stop cause one more. WaitFor and WaitAll block on that work.
 */
#include "upnp/stop_sender.h"

#include <chrono>
#include <utility>

#include "upnp/media_renderer.h"

CStopSender::~CStopSender() {
    WaitAll();
}

void CStopSender::Send(std::shared_ptr<CMediaRenderer> renderer) {
    if (renderer == nullptr) {
        return;
    }
    const platform::WString identity = renderer->GetIdentity();
    std::lock_guard lock(m_mutex);
    if (const auto it = m_underWay.find(identity); it != m_underWay.end()) {
        it->second = true;
        return;
    }
    m_underWay.emplace(identity, false);
    // Destroying a std::async future waits for its task, so only finished ones are dropped under
    // the lock.
    std::erase_if(m_threads, [](const std::future<void>& thread) {
        return thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    m_threads.push_back(std::async(std::launch::async, [this, renderer = std::move(renderer)]() mutable {
        Run(std::move(renderer));
    }));
}

void CStopSender::Run(std::shared_ptr<CMediaRenderer> renderer) {
    const platform::WString identity = renderer->GetIdentity();
    for (;;) {
        renderer->Stop();
        // Checking the flag and erasing under one lock means a concurrent Send either gets its
        // repeat here or starts a new task.
        std::lock_guard lock(m_mutex);
        const auto it = m_underWay.find(identity);
        if (it != m_underWay.end() && it->second) {
            it->second = false;
            continue;
        }
        if (it != m_underWay.end()) {
            m_underWay.erase(it);
        }
        m_done.notify_all();
        return;
    }
}

void CStopSender::WaitFor(const CMediaRenderer& renderer) {
    const platform::WString identity = renderer.GetIdentity();
    std::unique_lock lock(m_mutex);
    if (const auto it = m_underWay.find(identity); it != m_underWay.end()) {
        // Cancels a repeat not yet begun.
        it->second = false;
    }
    m_done.wait(lock, [&] { return !m_underWay.contains(identity); });
}

void CStopSender::WaitAll() {
    std::vector<std::future<void>> threads;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out because Run needs m_mutex to finish; waiting with it held would deadlock.
        threads.swap(m_threads);
    }
    for (std::future<void>& thread : threads) {
        thread.wait();
    }
}
