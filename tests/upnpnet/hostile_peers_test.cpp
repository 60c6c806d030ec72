// Hostile devices on the LAN next to a well-behaved renderer: floods of search answers,
// descriptions that lead nowhere or never end, control endpoints that hang or answer garbage.
// Whatever they do, a search ends within its window plus the description time-out, an action
// within its time-out, memory stays bounded, and the good renderer is found and driven.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_peers.h"
#include "upnp/control_point.h"
#include "upnp/media_renderer.h"
#include "upnpnet_fixture.h"

using namespace platform;
using namespace upnpnet_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Slack on top of a time-out for a loaded CI machine (and sanitizer builds).
constexpr double kMarginSeconds = 2.0;

std::string RendererName(const RendererPtr& renderer) {
    return Narrow(renderer->GetDisplayName());
}

const RendererPtr* FindNamed(const RendererList& list, const std::string& prefix) {
    for (const RendererPtr& renderer : list) {
        if (RendererName(renderer).rfind(prefix, 0) == 0) {
            return &renderer;
        }
    }
    return nullptr;
}

// Runs the control point's search on a thread of its own, as its discovery thread does, while
// this thread keeps calling what the dialog calls; returns the longest of those calls.
double FindRenderersWhileTheDialogWorks(CUpnpControlPoint& cp, double* searchSeconds) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread discovery([&] {
        cp.FindRenderers(u"urn:schemas-upnp-org:device:MediaRenderer:1", u"");
        *searchSeconds = SecondsSince(start);
        done = true;
    });
    double longest = 0;
    while (!done) {
        const auto callStart = std::chrono::steady_clock::now();
        bool changed = false;
        const RendererList list = cp.GetRendererList(changed);
        if (!list.empty()) {
            cp.SelectRenderer(list.front());
        }
        longest = std::max(longest, SecondsSince(callStart));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    discovery.join();
    return longest;
}

}  // namespace

TEST(HostilePeers, AFloodOfSearchAnswersIsCappedAndTheGoodRendererIsFound) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    FakeRenderer good(At("127.0.0.2", StandardRenderer("Good", "uuid:good")));
    START_FAKE(good);
    // Every LOCATION of the flood leads to the same valid renderer description (so each fetch is
    // a complete one), whose control requests would hang.
    HostileServer server;
    ASSERT_TRUE(server.Ok());
    server.SetDescription(
        FakeRenderer(At("127.0.1.1", StandardRenderer("Flood", "uuid:flood"))).DescriptionText());
    SsdpFlooder::Options floodOptions;
    floodOptions.sources = 6;
    floodOptions.perSecond = 10000;
    floodOptions.forMs = 4000;
    floodOptions.httpPort = server.Port();
    SsdpFlooder flood(floodOptions);
    ASSERT_TRUE(flood.Ok());

    UpnpNetworkOptions options = FastOptions();
    options.searchWindowMs = 1500;
    CRealUpnpSystem system(options);
    CUpnpControlPoint cp;
    ASSERT_EQ(system.CreateDeviceFinder(&cp.m_pDeviceFinder), S_OK);

    ResetPeakRss();
    const std::uint64_t rssBefore = PeakRssBytes();
    double searchSeconds = 0;
    const double longestDialogCall = FindRenderersWhileTheDialogWorks(cp, &searchSeconds);
    const std::uint64_t rssPeakDelta = PeakRssBytes() - rssBefore;
    const std::uint64_t sent = flood.Sent();
    const double floodSeconds = flood.FloodSeconds();

    bool changed = false;
    const RendererList list = cp.GetRendererList(changed);
    std::printf(
        "flood: %llu answers in %.2f s (%.0f/s); search ended after %.2f s; %d descriptions "
        "fetched; %zu renderers listed; peak RSS +%.1f MB; longest dialog call %.1f ms\n",
        static_cast<unsigned long long>(sent), floodSeconds,
        floodSeconds > 0 ? static_cast<double>(sent) / floodSeconds : 0.0, searchSeconds, server.Requests(),
        list.size(), static_cast<double>(rssPeakDelta) / 1e6, longestDialogCall * 1000);

    EXPECT_GT(sent, 1000u) << "it was a flood";
    ASSERT_NE(FindNamed(list, "Good("), nullptr) << "the good renderer is found";
    // The flood comes from one set of descriptions with one UDN: listed once at most.
    EXPECT_LE(list.size(), 2u);
    EXPECT_LT(searchSeconds,
              (options.searchWindowMs + options.descriptionTimeoutMs) / 1000.0 + kMarginSeconds);
    // At most maxLocationsPerHost distinct LOCATIONs of each flooding host are fetched, once each.
    for (const auto& [host, count] : server.RequestsPerHost()) {
        EXPECT_LE(count, static_cast<int>(options.maxLocationsPerHost)) << host;
    }
    EXPECT_LE(server.Requests(), floodOptions.sources * static_cast<int>(options.maxLocationsPerHost));
    EXPECT_EQ(good.CountRequests("GET", "/description.xml"), 1);
    EXPECT_LT(longestDialogCall, 1.0) << "the dialog's calls do not wait for the search";
    if (!kSanitized) {  // sanitizers keep freed memory in quarantine
        EXPECT_LT(rssPeakDelta, 32u * 1024 * 1024);
    }
    RecordProperty("flood_answers", static_cast<int>(sent));
    RecordProperty("descriptions_fetched", server.Requests());
    RecordProperty("peak_rss_delta_kb", static_cast<int>(rssPeakDelta / 1024));
}

TEST(HostilePeers, DescriptionsThatLeadNowhereOrNeverEndAreAbandoned) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    HostileServer server;
    ASSERT_TRUE(server.Ok());
    BlackHolePort blackHole("127.0.0.31");
    ASSERT_TRUE(blackHole.Ok());
    struct Case {
        const char* name;
        std::string host;
        std::string location;
    };
    const auto hostile = [&server](const char* name, const std::string& host, const std::string& path) {
        return Case{name, host, server.Url(host, path)};
    };
    const std::vector<Case> cases = {
        {"closed port", "127.0.0.30",
         "http://127.0.0.30:" + std::to_string(ClosedPort("127.0.0.30")) + "/description.xml"},
        {"connection never completes", "127.0.0.31",
         "http://127.0.0.31:" + std::to_string(blackHole.Port()) + "/description.xml"},
        hostile("accepts and never answers", "127.0.0.32", "/silent/description.xml"),
        hostile("not HTTP", "127.0.0.33", "/junk/description.xml"),
        hostile("trickles without end", "127.0.0.34", "/trickle/description.xml"),
        hostile("endless chunked body", "127.0.0.35", "/endless/description.xml"),
        hostile("100 MB body", "127.0.0.36", "/huge/description.xml"),
        hostile("endless header lines", "127.0.0.37", "/headers/description.xml"),
    };
    // Each liar answers every search with its LOCATION (on its own address, so it is fetched).
    std::vector<std::unique_ptr<FakeRenderer>> liars;
    for (const Case& c : cases) {
        FakeRenderer::Options o = At(c.host, StandardRenderer(c.name, std::string("uuid:") + c.host));
        o.location = c.location;
        liars.push_back(std::make_unique<FakeRenderer>(o));
        START_FAKE(*liars.back());
    }
    GoodRendererSearch search;
    START_FAKE(search.good);

    const auto [devices, hr, seconds] = search.Run();
    const UpnpNetworkOptions& options = search.options;
    std::printf("search with hostile descriptions ended after %.2f s; %llu body bytes sent to it\n", seconds,
                static_cast<unsigned long long>(server.BytesSent()));
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(SortedNames(devices), (std::vector<std::string>{"Good"}));
    EXPECT_LT(seconds, (options.searchWindowMs + options.descriptionTimeoutMs) / 1000.0 + kMarginSeconds);
    for (const auto& [host, count] : server.RequestsPerHost()) {
        EXPECT_EQ(count, 1) << host << ": one fetch per LOCATION although every search was answered";
    }
    EXPECT_EQ(server.Requests(), 6);
    // The endless and huge bodies were cut off near the size limit (plus what the socket
    // buffers held), not read to their end.
    EXPECT_LT(server.BytesSent(), 32u * 1024 * 1024);
    // Every abandoned fetch hung up: no connection is left open behind the search.
    const auto hangUpDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.OpenConnections() > 0 && std::chrono::steady_clock::now() < hangUpDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.OpenConnections(), 0);
}

TEST(HostilePeers, ActionsOnHangingOrGarbageEndpointsFailWithinTheTimeOut) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    HostileServer server;
    ASSERT_TRUE(server.Ok());
    BlackHolePort blackHole("127.0.0.50");
    ASSERT_TRUE(blackHole.Ok());
    struct Case {
        const char* name;
        std::string host;
        std::string controlUrl;                // of both services; empty: the fake's own
        std::optional<std::string> replyBody;  // what the fake's own control answers with
    };
    // Envelopes are matched by local name (devices vary in prefixes); these lack one altogether.
    const std::string response =
        "<u:GetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
        "<CurrentVolume>7</CurrentVolume></u:GetVolumeResponse>";
    const std::string bodyWithoutEnvelope =
        "<s:Body xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">" + response + "</s:Body>";
    const std::string envelopeWithoutBody =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">" + response + "</s:Envelope>";
    std::string deepResponse =
        "<?xml version=\"1.0\"?><s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    for (int i = 0; i < 20000; ++i) {
        deepResponse += "<x>";
    }
    const std::vector<Case> cases = {
        {"connection never completes", "127.0.0.50",
         "http://127.0.0.50:" + std::to_string(blackHole.Port()) + "/control", std::nullopt},
        {"accepts and never answers", "127.0.0.51", server.Url("127.0.0.51", "/silent/control"),
         std::nullopt},
        {"trickles without end", "127.0.0.52", server.Url("127.0.0.52", "/trickle/control"), std::nullopt},
        {"endless chunked body", "127.0.0.53", server.Url("127.0.0.53", "/endless/control"), std::nullopt},
        {"100 MB body", "127.0.0.54", server.Url("127.0.0.54", "/huge/control"), std::nullopt},
        {"endless header lines", "127.0.0.55", server.Url("127.0.0.55", "/headers/control"), std::nullopt},
        {"not HTTP", "127.0.0.56", server.Url("127.0.0.56", "/junk/control"), std::nullopt},
        {"HTML page", "127.0.0.57", "", std::string("<html><body>Router login</body></html>")},
        {"body without an envelope", "127.0.0.58", "", bodyWithoutEnvelope},
        {"envelope without a body", "127.0.0.61", "", envelopeWithoutBody},
        {"nested without end", "127.0.0.59", "", deepResponse},
        {"binary", "127.0.0.60", "", std::string("\x00\x01\xff<\x00?xml", 9)},
    };
    std::vector<std::unique_ptr<FakeRenderer>> fakes;
    for (const Case& c : cases) {
        FakeDevice device = StandardRenderer(c.name, std::string("uuid:") + c.host);
        for (FakeService& service : device.services) {
            if (!c.controlUrl.empty()) {
                service.controlUrl = c.controlUrl;
            }
        }
        fakes.push_back(std::make_unique<FakeRenderer>(At(c.host, device)));
        START_FAKE(*fakes.back());
        if (c.replyBody) {
            const std::string body = *c.replyBody;
            for (const char* path : {"/RenderingControl/control", "/AVTransport/control"}) {
                fakes.back()->SetHandler(path, [body](const RecordedRequest&) {
                    return HttpReply{200, body, false, {{"Content-Type", "text/xml"}}};
                });
            }
        }
    }
    FakeRenderer good(At("127.0.0.2", StandardRenderer("Good", "uuid:good")));
    START_FAKE(good);
    good.SetActionResult("GetVolume", {{"CurrentVolume", "42"}});

    UpnpNetworkOptions options = FastOptions();
    options.actionTimeoutMs = 1500;
    CRealUpnpSystem system(options);
    CUpnpControlPoint cp;
    ASSERT_EQ(system.CreateDeviceFinder(&cp.m_pDeviceFinder), S_OK);
    cp.FindRenderers(u"urn:schemas-upnp-org:device:MediaRenderer:1", u"");
    bool changed = false;
    const RendererList list = cp.GetRendererList(changed);
    ASSERT_EQ(list.size(), cases.size() + 1);

    const double bound = options.actionTimeoutMs / 1000.0 + kMarginSeconds;
    double longest = 0;
    for (const Case& c : cases) {
        const RendererPtr* renderer = FindNamed(list, std::string(c.name) + "(");
        ASSERT_NE(renderer, nullptr) << c.name;
        // What the dialog does when this renderer is picked: select it, read and set its volume.
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(cp.SelectRenderer(*renderer)) << c.name;
        std::uint32_t volume = 12345;
        EXPECT_FALSE((*renderer)->GetVolume(volume)) << c.name;
        EXPECT_EQ(volume, 12345u) << c.name;
        const double getSeconds = SecondsSince(start);
        start = std::chrono::steady_clock::now();
        (*renderer)->SetVolume(30);
        const double setSeconds = SecondsSince(start);
        start = std::chrono::steady_clock::now();
        EXPECT_FALSE((*renderer)->Play()) << c.name;
        const double playSeconds = SecondsSince(start);
        EXPECT_LT(getSeconds, bound) << c.name << ": select and GetVolume";
        EXPECT_LT(setSeconds, bound) << c.name << ": SetVolume";
        EXPECT_LT(playSeconds, bound) << c.name << ": Play";
        longest = std::max({longest, getSeconds, setSeconds, playSeconds});
        std::printf("%-28s GetVolume %.2f s, SetVolume %.2f s, Play %.2f s\n", c.name, getSeconds, setSeconds,
                    playSeconds);
    }
    std::printf("longest dialog-facing call on a hostile renderer: %.2f s (action time-out %.1f s)\n",
                longest, options.actionTimeoutMs / 1000.0);

    // The good renderer, on the same network, still answers.
    const RendererPtr* renderer = FindNamed(list, "Good(");
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(cp.SelectRenderer(*renderer));
    std::uint32_t volume = 0;
    EXPECT_TRUE((*renderer)->GetVolume(volume));
    EXPECT_EQ(volume, 42u);
    (*renderer)->SetVolume(30);
    EXPECT_TRUE((*renderer)->Play());
    EXPECT_EQ(good.CountRequests("POST", "/RenderingControl/control"), 2);
}
