// The real UPnP control point service: SSDP search on this host's IPv4 interfaces, device and
// service descriptions over HTTP, actions as SOAP calls.
//
// RealUpnpSystem() (upnp.h) is a CRealUpnpSystem with the default options. Tests and benchmarks
// build their own with shorter windows or a fixed set of interfaces.
//
// Time-outs here are real time (the kernel and libcurl measure them), not the platform clock: a
// test's fake clock does not stretch or shrink a network wait.
//
// Threads: CreateDeviceFinder and every object it leads to may be called from any thread; a
// search or an action blocks its caller for at most its window or time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/upnp.h"

namespace platform::upnp {

struct UpnpNetworkOptions {
    // Search: M-SEARCH `searchSends` times, `sendIntervalMs` apart, with MX `mx`; answers are taken
    // for `searchWindowMs` from the first send. Descriptions are fetched as answers come in, each
    // within `descriptionTimeoutMs`, so a search lasts at most window + description time-out.
    std::uint32_t searchWindowMs = 3000;
    unsigned mx = 2;
    int searchSends = 3;
    std::uint32_t sendIntervalMs = 250;
    // IPv4 addresses of the interfaces to search from. Empty: every up interface that can send
    // multicast (loopback only when a route carries the SSDP group over it).
    std::vector<std::string> interfaceAddresses;
    // What one search takes at most: distinct description URLs, of them from one host, and devices.
    std::size_t maxLocationsPerSearch = 64;
    std::size_t maxLocationsPerHost = 4;
    std::size_t maxDevicesPerSearch = 64;

    // HTTP: connect time-out of every request; total time of a description fetch; total time of an
    // action (including the first fetch of the service description); largest body accepted.
    std::uint32_t connectTimeoutMs = 2000;
    std::uint32_t descriptionTimeoutMs = 3000;
    std::uint32_t actionTimeoutMs = 4000;
    std::size_t maxDocumentBytes = 256 * 1024;
};

class CRealUpnpSystem final : public IUpnpSystem {
public:
    explicit CRealUpnpSystem(UpnpNetworkOptions options = {});
    HRESULT CreateDeviceFinder(std::shared_ptr<IUPnPDeviceFinder>* out) override;

private:
    std::shared_ptr<const UpnpNetworkOptions> m_options;
};

}  // namespace platform::upnp
