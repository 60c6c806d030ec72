// Shared pieces of the network tests: short search settings and small accessors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_renderer.h"
#include "net_namespace.h"
#include "platform/text.h"
#include "platform/upnp.h"
#include "platform/upnp/real_upnp_system.h"

namespace upnpnet_test {

constexpr const char* kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

// A short window suits loopback, where answers come at once; time-outs stay generous for loaded
// CI machines.
inline platform::upnp::UpnpNetworkOptions FastOptions() {
    platform::upnp::UpnpNetworkOptions options;
    options.searchWindowMs = 700;
    options.mx = 1;
    options.searchSends = 3;
    options.sendIntervalMs = 100;
    options.connectTimeoutMs = 2000;
    options.descriptionTimeoutMs = 2000;
    options.actionTimeoutMs = 3000;
    return options;
}

inline std::string Text(const std::optional<platform::WString>& value) {
    return value ? platform::Narrow(*value) : std::string("<none>");
}

inline std::vector<std::shared_ptr<platform::IUPnPDevice>> Search(platform::IUpnpSystem& system,
                                                                  platform::HRESULT* result,
                                                                  const char* type = kRendererType) {
    std::vector<std::shared_ptr<platform::IUPnPDevice>> devices;
    std::shared_ptr<platform::IUPnPDeviceFinder> finder;
    *result = system.CreateDeviceFinder(&finder);
    if (platform::Failed(*result)) {
        return devices;
    }
    std::shared_ptr<platform::IUPnPDevices> collection;
    *result = finder->FindByType(platform::Widen(type), 0, &collection);
    if (platform::Failed(*result) || !collection) {
        return devices;
    }
    std::shared_ptr<platform::IEnumUPnPDevices> enumerator;
    if (platform::Failed(collection->get__NewEnum(&enumerator))) {
        return devices;
    }
    enumerator->Reset();
    std::shared_ptr<platform::IUPnPDevice> device;
    while (enumerator->Next(&device) == platform::S_OK) {
        devices.push_back(device);
    }
    return devices;
}

inline std::string FriendlyName(const std::shared_ptr<platform::IUPnPDevice>& device) {
    std::optional<platform::WString> name;
    device->get_FriendlyName(&name);
    return Text(name);
}

inline std::vector<std::string> SortedNames(
    const std::vector<std::shared_ptr<platform::IUPnPDevice>>& devices) {
    std::vector<std::string> names;
    for (const auto& d : devices) {
        names.push_back(FriendlyName(d));
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a fake or fails the test.
#define START_FAKE(fake)                                      \
    do {                                                      \
        std::string startError;                               \
        ASSERT_TRUE((fake).Start(&startError)) << startError; \
    } while (0)

#define REQUIRE_NETWORK(net)               \
    do {                                   \
        if (!(net).Ok()) {                 \
            GTEST_SKIP() << (net).Error(); \
        }                                  \
    } while (0)

}  // namespace upnpnet_test
