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

// The real network service and its settings, under the short names the tests use.
using platform::upnp::CRealUpnpSystem;
using platform::upnp::UpnpNetworkOptions;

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

// A fake renderer on `address` serving `root`.
inline FakeRenderer::Options At(const std::string& address, FakeDevice root) {
    FakeRenderer::Options options;
    options.address = address;
    options.root = std::move(root);
    return options;
}

// A healthy renderer ("Good" on 127.0.0.2) beside the broken peers a test starts, and a search that
// gives up each description fetch after 1.5 s. The test starts `good`, then runs the search once;
// what the search found lives no longer than this object.
class GoodRendererSearch {
public:
    struct Result {
        std::vector<std::shared_ptr<platform::IUPnPDevice>> devices;
        platform::HRESULT hr = platform::E_FAIL;
        double seconds = 0;  // how long the search took
    };

    GoodRendererSearch() { options.descriptionTimeoutMs = 1500; }

    Result Run() {
        m_system.emplace(options);
        Result result;
        const auto start = std::chrono::steady_clock::now();
        result.devices = Search(*m_system, &result.hr);
        result.seconds = SecondsSince(start);
        return result;
    }

    FakeRenderer good{At("127.0.0.2", StandardRenderer("Good", "uuid:good"))};
    UpnpNetworkOptions options = FastOptions();

private:
    std::optional<CRealUpnpSystem> m_system;
};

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
