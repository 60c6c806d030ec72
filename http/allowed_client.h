// The one client the HTTP server admits: a dotted IPv4 address, "ALL" (everyone), or empty (no one).
//
// Threads: Set on the UI thread, Get/Admits on the daemon's threads. A read never overlaps a
// replacement: the value is an immutable string swapped under a small mutex.
#pragma once

#include <memory>
#include <mutex>

#include "platform/text.h"

class AllowedClient {
public:
    explicit AllowedClient(platform::WString initial) : m_value(std::make_shared<const platform::WString>(std::move(initial))) {}

    void Set(platform::WString value) {
        auto next = std::make_shared<const platform::WString>(std::move(value));
        std::lock_guard lock(m_mutex);
        m_value.swap(next);
    }
    platform::WString Get() const {
        std::lock_guard lock(m_mutex);
        return *m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const platform::WString> m_value;
};

// Starts empty: nobody is admitted before a renderer has been chosen.
extern AllowedClient g_strAllowedClient;
