/*
 * Answers the sockets calls from values a test has set, and counts the calls so that the test can
 * check them. SetHost fills the table that LookUpHost reads, both under m_mutex.
 */
#include "platform/net/fake_sockets.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {

int FakeSockets::Startup(WORD version, WSADATA* data) {
    {
        // The version is recorded before the scripted failure is looked at, so refused start-ups
        // show up here but not in m_startups.
        std::lock_guard lock(m_mutex);
        m_requestedVersions.push_back(version);
    }
    if (m_startupResult != 0) {
        return m_startupResult;
    }
    if (data != nullptr) {
        data->wVersion = version;
        data->wHighVersion = 0x0202;
    }
    ++m_startups;
    return 0;
}

int FakeSockets::Cleanup() {
    ++m_cleanups;
    return 0;
}

int FakeSockets::GetHostName(char* name, int length) {
    // The name must fit with its NUL: "sonvelle-pc" has 11 characters, so a length of 12 works and
    // 11 fails.
    if (m_bHostNameFails || name == nullptr || length <= 0 ||
        m_hostName.size() >= static_cast<std::size_t>(length)) {
        return SOCKET_ERROR;
    }
    std::memcpy(name, m_hostName.c_str(), m_hostName.size() + 1);
    return 0;
}

bool FakeSockets::LookUpHost(const std::string& name, std::vector<std::uint32_t>* addresses) {
    ++m_lookUps;
    std::lock_guard lock(m_mutex);
    const auto found = m_hosts.find(name);
    if (found == m_hosts.end()) {
        return false;
    }
    *addresses = found->second;
    return true;
}

void FakeSockets::SetHost(const std::string& name, const std::vector<std::string>& dotted) {
    std::vector<std::uint32_t> addresses;
    for (const std::string& text : dotted) {
        in_addr value{};
        // Text that is not a dotted IPv4 address is skipped, which can leave the name with fewer
        // addresses or none.
        if (::inet_pton(AF_INET, text.c_str(), &value) == 1) {
            addresses.push_back(value.s_addr);
        }
    }
    std::lock_guard lock(m_mutex);
    m_hosts[name] = std::move(addresses);
}

}  // namespace platform
