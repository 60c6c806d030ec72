// A service manager for tests: listens (or not, as set) and keeps every message it is sent, in
// order. Install it with ScopedServiceManager.
//
// Threads: any; the messages are kept under a mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace platform {

class FakeServiceManager final : public IServiceManager {
public:
    bool Listening() override { return m_listening.load(); }
    bool Notify(const std::string& state) override;

    std::vector<std::string> Messages() const;

    std::atomic<bool> m_listening{true};

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

class ScopedServiceManager {
public:
    explicit ScopedServiceManager(IServiceManager& manager) { SetServiceManager(&manager); }
    ~ScopedServiceManager() { SetServiceManager(nullptr); }
    ScopedServiceManager(const ScopedServiceManager&) = delete;
    ScopedServiceManager& operator=(const ScopedServiceManager&) = delete;
};

}  // namespace platform
