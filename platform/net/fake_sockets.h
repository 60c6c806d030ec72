// A scripted sockets service for tests: a host name, a table of names and their addresses, and
// failures of start-up and of the host-name call. Install it with ScopedSockets.
//
// Threads: configure before the code under test runs; the calls themselves may come from any
// thread (the table is read under a mutex, the counters are atomic).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/sockets.h"

namespace platform {

class FakeSockets final : public ISockets {
public:
    int Startup(WORD version, WSADATA* data) override;
    int Cleanup() override;
    int GetHostName(char* name, int length) override;
    bool LookUpHost(const std::string& name, std::vector<std::uint32_t>* addresses) override;

    // `name` resolves to `dotted` (in this order; an empty list resolves to no address). Names not
    // set do not resolve.
    void SetHost(const std::string& name, const std::vector<std::string>& dotted);

    int m_startupResult = 0;        // what Startup returns; non-zero: start-up fails
    bool m_bHostNameFails = false;  // GetHostName fails
    std::string m_hostName = "sonvelle-pc";
    std::atomic<int> m_startups{0};  // successful Startup calls
    std::atomic<int> m_cleanups{0};
    std::atomic<int> m_lookUps{0};
    std::vector<WORD> m_requestedVersions;

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<std::uint32_t>> m_hosts;
};

class ScopedSockets {
public:
    explicit ScopedSockets(ISockets& sockets) { SetSockets(&sockets); }
    ~ScopedSockets() { SetSockets(nullptr); }
    ScopedSockets(const ScopedSockets&) = delete;
    ScopedSockets& operator=(const ScopedSockets&) = delete;
};

}  // namespace platform
