// The windows, time-outs and limits of the real UPnP service (CRealUpnpSystem) and of everything
// it creates: searches, descriptions and actions.
//
// Threads: a plain value; shared read-only (const) once a system has been built with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace platform::upnp
