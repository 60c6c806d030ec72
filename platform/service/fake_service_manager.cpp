/*
 * Records each message sent while it listens and gives readers a copy, so a test can look while
 * others send.
 */
#include "platform/service/fake_service_manager.h"

namespace platform {

bool FakeServiceManager::Notify(const std::string& state) {
    if (!m_listening.load()) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_messages.push_back(state);
    return true;
}

std::vector<std::string> FakeServiceManager::Messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

}  // namespace platform
