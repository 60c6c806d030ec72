/*
 * Runs renderer searches of the real UPnP system against fake devices and checks both what comes
 * back and what the fakes heard. The device tests share one path: enter a private network,
 * describe fakes on separate loopback addresses, start them, build a CRealUpnpSystem from options,
 * search, then compare the sorted friendly names and the result code. The requests and search
 * datagrams recorded by the fakes then show what was fetched, how often and from whom. Options and
 * handlers are set before a fake starts, and a fake must be running before the search. The last
 * test covers installing and removing a replacement system instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "upnpnet_fixture.h"

using namespace platform;
using namespace upnpnet_test;

namespace {

// Returns the value of one header of a search datagram, or an empty string if it is absent. The
// name must match in case, and the request line can't match because a line break has to come
// before the name.
std::string HeaderLine(const std::string& datagram, const std::string& name) {
    const std::size_t at = datagram.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return {};
    }
    // Skips the line break (2), the name and the colon with its space (2): for "MX" the value
    // starts 6 characters after the match. If no line break follows, the huge length makes substr
    // stop at the end of the datagram.
    const std::size_t start = at + 4 + name.size();
    return datagram.substr(start, datagram.find("\r\n", start) - start);
}

}  // namespace

// Covers the normal result: which devices count as renderers, what their properties and services
// read as, and how much traffic one search causes.
TEST(DeviceFinder, FindsRenderersAndEmbeddedRenderersWithTheirProperties) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    // A plain renderer; a hub whose renderer is embedded (next to a media server that is not
    // wanted); a MediaRenderer:2 answering the :1 search; a media server that does not answer.
    FakeRenderer plain(At("127.0.0.2", StandardRenderer("Kitchen", "uuid:kitchen")));
    FakeDevice hub;
    hub.deviceType = "urn:schemas-upnp-org:device:Basic:1";
    hub.friendlyName = "Hub";
    hub.udn = "uuid:hub";
    // No presentation URL is given here, so that a missing element can be told apart below from
    // the "/" that the plain renderer has by default.
    hub.embedded.push_back(StandardRenderer("Hub Renderer", "uuid:hub-renderer", "Hub Maker", std::nullopt));
    FakeDevice server;
    server.deviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    server.friendlyName = "Hub Server";
    server.udn = "uuid:hub-server";
    hub.embedded.push_back(server);
    FakeRenderer hubFake(At("127.0.0.3", hub));
    FakeDevice v2 = StandardRenderer("Version Two", "uuid:v2");
    v2.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:2";
    FakeRenderer::Options v2Options = At("127.0.0.4", v2);
    // The answer names the version 1 type that was searched for, while the description says
    // MediaRenderer:2. The device must still be in the result.
    v2Options.st = kRendererType;
    FakeRenderer v2Fake(v2Options);
    FakeRenderer serverFake(At("127.0.0.5", server));
    START_FAKE(plain);
    START_FAKE(hubFake);
    START_FAKE(v2Fake);
    START_FAKE(serverFake);

    CRealUpnpSystem system(FastOptions());
    // Starts as a failure so that S_OK can only have come from the search.
    HRESULT hr = E_FAIL;
    const auto devices = Search(system, &hr);
    ASSERT_EQ(hr, S_OK);
    // Names are sorted because the order of answers is not fixed. "Hub" and "Hub Server" must be
    // missing: they are in the same description as "Hub Renderer" but are not renderers.
    EXPECT_EQ(SortedNames(devices), (std::vector<std::string>{"Hub Renderer", "Kitchen", "Version Two"}));

    for (const auto& device : devices) {
        std::optional<WString> manufacturer, presentation, udn;
        ASSERT_EQ(device->get_ManufacturerName(&manufacturer), S_OK);
        ASSERT_EQ(device->get_PresentationURL(&presentation), S_OK);
        ASSERT_EQ(device->get_UniqueDeviceName(&udn), S_OK);
        std::shared_ptr<IUPnPServices> services;
        ASSERT_EQ(device->get_Services(&services), S_OK);
        std::shared_ptr<IUPnPService> av, rc, none;
        EXPECT_EQ(services->get_Item(u"urn:upnp-org:serviceId:AVTransport", &av), S_OK);
        EXPECT_EQ(services->get_Item(u"urn:upnp-org:serviceId:RenderingControl", &rc), S_OK);
        EXPECT_TRUE(Failed(services->get_Item(u"urn:upnp-org:serviceId:Nothing", &none)));
        EXPECT_EQ(none, nullptr);
        WString type;
        // Has to be an ASSERT: it leaves the test before the next line would dereference a null
        // service.
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->get_ServiceTypeIdentifier(&type), S_OK);
        EXPECT_EQ(type, u"urn:schemas-upnp-org:service:RenderingControl:1");
        const std::string name = FriendlyName(device);
        if (name == "Kitchen") {
            EXPECT_EQ(Text(manufacturer), "Fake Works");
            // The description holds just "/", so this expects the finder to resolve it against the
            // device's own address and port.
            EXPECT_EQ(Text(presentation), plain.BaseUrl() + "/");
            EXPECT_EQ(Text(udn), "uuid:kitchen");
        } else if (name == "Hub Renderer") {
            EXPECT_EQ(Text(manufacturer), "Hub Maker");
            EXPECT_FALSE(presentation.has_value()) << "no presentationURL element";
            EXPECT_EQ(Text(udn), "uuid:hub-renderer");
        }
    }

    // Every fake heard the search more than once, in the form devices expect, and each
    // description was fetched once although every search was answered.
    const auto searches = plain.Searches();
    EXPECT_GE(searches.size(), 2u);
    for (const std::string& s : searches) {
        // A match at position 0, with the search limited to position 0, means "starts with".
        EXPECT_EQ(s.rfind("M-SEARCH * HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(HeaderLine(s, "HOST"), "239.255.255.250:1900");
        EXPECT_EQ(HeaderLine(s, "MAN"), "\"ssdp:discover\"");
        // If MX were missing, stoi would throw on the empty string, which also fails the test.
        EXPECT_GE(std::stoi(HeaderLine(s, "MX")), 1);
        EXPECT_EQ(HeaderLine(s, "ST"), kRendererType);
    }
    EXPECT_GE(plain.AnswerTimes().size(), 2u);
    EXPECT_EQ(plain.CountRequests("GET", "/description.xml"), 1);
    EXPECT_EQ(hubFake.CountRequests("GET", "/description.xml"), 1);
    // The media server was running and reachable, yet nothing asked for its description.
    EXPECT_EQ(serverFake.Requests().size(), 0u);
}

// Silence is not an error: the search succeeds with an empty list, in contrast to the next test,
// where it can't be sent at all.
TEST(DeviceFinder, NobodyAnsweringIsAnEmptySuccess) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    UpnpNetworkOptions options = FastOptions();
    options.interfaceAddresses = {"127.0.0.1"};
    CRealUpnpSystem system(options);
    HRESULT hr = E_FAIL;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Search(system, &hr).empty());
    EXPECT_EQ(hr, S_OK);
    // The lower limit is what proves the waiting: a search that gave up early would also return an
    // empty success.
    EXPECT_GE(SecondsSince(start), 0.6) << "the window is waited out";
    EXPECT_LT(SecondsSince(start), 10.0);
}

TEST(DeviceFinder, NoUsableInterfaceIsANetworkError) {
    PrivateNetwork net(false);  // loopback only, no route for the SSDP group
    REQUIRE_NETWORK(net);
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases = {
        {"automatic choice: loopback without a multicast route", {}},
        {"an address this host does not have", {"10.9.9.9"}},
        {"not an address", {"nonsense"}},
    };
    for (const Case& c : cases) {
        UpnpNetworkOptions options = FastOptions();
        options.interfaceAddresses = c.addresses;
        CRealUpnpSystem system(options);
        // Starts as success, the reverse of the other tests, so that the error code must have been
        // written by the search.
        HRESULT hr = S_OK;
        EXPECT_TRUE(Search(system, &hr).empty()) << c.name;
        EXPECT_EQ(hr, UPNP_E_NETWORK) << c.name;
    }
}

TEST(DeviceFinder, DescriptionsAreFetchedOnlyFromTheHostThatAnswered) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    // The victims hold valid descriptions but never answer; each liar answers with a LOCATION
    // that leads to a victim in another spelling.
    FakeRenderer::Options victimOptions = At("127.0.0.9", StandardRenderer("Victim", "uuid:victim"));
    victimOptions.answerSearches = false;
    FakeRenderer victim(victimOptions);
    FakeRenderer::Options localOptions = At("127.0.0.1", StandardRenderer("Local", "uuid:local"));
    localOptions.answerSearches = false;
    FakeRenderer local(localOptions);
    START_FAKE(victim);
    START_FAKE(local);
    // Read after the start, since the server takes any free port and the number is not known
    // earlier.
    const std::string port = std::to_string(victim.Port());
    const std::vector<std::string> locations = {
        victim.DescriptionUrl(),
        "http://127.0.0.3@127.0.0.9:" + port + "/description.xml",  // user info before the real host
        "http://2130706441:" + port + "/description.xml",           // 127.0.0.9 as one number
        "http://0x7f.0.0.9:" + port + "/description.xml",
        "http://localhost:" + std::to_string(local.Port()) + "/description.xml",
        "http://127.0.0.9:" + port + "#@127.0.0.7/description.xml",
    };
    std::vector<std::unique_ptr<FakeRenderer>> liars;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        FakeRenderer::Options options =
            At("127.0.0." + std::to_string(2 + i), StandardRenderer("Liar", "uuid:liar" + std::to_string(i)));
        options.location = locations[i];
        liars.push_back(std::make_unique<FakeRenderer>(options));
        START_FAKE(*liars.back());
    }
    // Shows that the search itself works, so the liars are absent because of their LOCATION and
    // not because nothing was found.
    FakeRenderer honest(At("127.0.0.20", StandardRenderer("Honest", "uuid:honest")));
    START_FAKE(honest);

    CRealUpnpSystem system(FastOptions());
    HRESULT hr = E_FAIL;
    const auto devices = Search(system, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(SortedNames(devices), (std::vector<std::string>{"Honest"}));
    EXPECT_EQ(victim.Requests().size(), 0u);
    EXPECT_EQ(local.Requests().size(), 0u);
    for (const auto& liar : liars) {
        EXPECT_EQ(liar->Requests().size(), 0u);
        // Without this, zero requests could simply mean that the liar never took part.
        EXPECT_FALSE(liar->Searches().empty()) << "the liar heard the search";
    }
}

TEST(DeviceFinder, BrokenDescriptionsLeaveOutTheirDeviceOnly) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    struct Case {
        const char* name;
        HttpReply reply;
    };
    // A complete, acceptable description. The cases built on it can be rejected only for what they
    // change: being cut in half, the status 500, or the 300 KB of trailing spaces.
    const std::string valid =
        "<root><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>Big</friendlyName></device></root>";
    const std::vector<Case> cases = {
        {"never answers", HttpReply{200, "", true, {}}},
        {"not XML", HttpReply{200, "this is not a description", false, {}}},
        {"truncated", HttpReply{200, valid.substr(0, valid.size() / 2), false, {}}},
        {"not found", HttpReply{404, "<html/>", false, {}}},
        {"server error with a description", HttpReply{500, valid, false, {}}},
        {"redirect", HttpReply{302, "", false, {{"Location", "http://127.0.0.20:1/"}}}},
        {"oversized", HttpReply{200, valid + std::string(300 * 1024, ' '), false, {}}},
        {"another root element", HttpReply{200, "<scpd><device/></scpd>", false, {}}},
        {"empty", HttpReply{200, "", false, {}}},
    };
    std::vector<std::unique_ptr<FakeRenderer>> broken;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        broken.push_back(std::make_unique<FakeRenderer>(
            At("127.0.0." + std::to_string(10 + i),
               StandardRenderer(cases[i].name, "uuid:b" + std::to_string(i)))));
        // Captured by value below, so the handler owns its reply and does not depend on this
        // loop's variable.
        const HttpReply reply = cases[i].reply;
        broken.back()->SetHandler("/description.xml", [reply](const RecordedRequest&) { return reply; });
        START_FAKE(*broken.back());
    }
    GoodRendererSearch search;
    START_FAKE(search.good);

    const auto [devices, hr, seconds] = search.Run();
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(SortedNames(devices), (std::vector<std::string>{"Good"}));
    // Window (0.7 s) plus the description time-out (1.5 s), with room for a loaded machine.
    EXPECT_LT(seconds, 8.0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Exactly one request proves that the description was really tried, and that a failure is
        // not followed by another attempt.
        EXPECT_EQ(broken[i]->CountRequests("GET", "/description.xml"), 1) << cases[i].name;
    }
}

TEST(DeviceFinder, ADeviceSeenTwiceInOneSearchIsReturnedOnce) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    // The same device (same UDN) behind two addresses, as with a renderer on two networks.
    FakeRenderer first(At("127.0.0.2", StandardRenderer("Twice", "uuid:same")));
    FakeRenderer second(At("127.0.0.3", StandardRenderer("Twice", "uuid:same")));
    FakeRenderer other(At("127.0.0.4", StandardRenderer("Other", "uuid:other")));
    START_FAKE(first);
    START_FAKE(second);
    START_FAKE(other);
    CRealUpnpSystem system(FastOptions());
    HRESULT hr = E_FAIL;
    // Both copies have the same name, so a duplicate would show up as a second "Twice". "Other"
    // shows that a different UDN is kept.
    EXPECT_EQ(SortedNames(Search(system, &hr)), (std::vector<std::string>{"Other", "Twice"}));
    EXPECT_EQ(hr, S_OK);
}

TEST(DeviceFinder, LateAnswersAreTakenUntilTheWindowCloses) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    FakeRenderer::Options inTime = At("127.0.0.2", StandardRenderer("In Time", "uuid:in"));
    inTime.answerDelayMs = 300;
    FakeRenderer::Options tooLate = At("127.0.0.3", StandardRenderer("Too Late", "uuid:late"));
    tooLate.answerDelayMs = 3000;
    FakeRenderer a(inTime);
    FakeRenderer b(tooLate);
    START_FAKE(a);
    START_FAKE(b);
    UpnpNetworkOptions options = FastOptions();
    // Lies well between the two delays: 300 ms leaves 900 ms to spare, and 3000 ms is 1800 ms too
    // late, so a slow machine should not change the outcome.
    options.searchWindowMs = 1200;
    CRealUpnpSystem system(options);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(SortedNames(Search(system, &hr)), (std::vector<std::string>{"In Time"}));
    EXPECT_EQ(hr, S_OK);
}

TEST(DeviceFinder, SearchesFromSeveralThreadsAreIndependent) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    FakeRenderer fake(At("127.0.0.2", StandardRenderer("Shared", "uuid:shared")));
    START_FAKE(fake);
    CRealUpnpSystem system(FastOptions());
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed, and the vectors must not grow while they run.
    std::vector<std::vector<std::string>> names(3);
    std::vector<HRESULT> results(3, E_FAIL);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is copied because the loop changes it while threads run; the rest is shared by
        // reference and outlives them through the joins below.
        threads.emplace_back([&, i] { names[i] = SortedNames(Search(system, &results[i])); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], S_OK);
        EXPECT_EQ(names[i], (std::vector<std::string>{"Shared"}));
    }
}

// The program's end calls its searches off: one under way returns at once, whether it waits for
// answers or for a description, and every later one returns before it sends anything.
TEST(DeviceFinder, CancelEndsTheSearchUnderWayAndEveryLaterOne) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    struct Case {
        const char* name;
        std::uint32_t windowMs;
        bool descriptionHangs;
    };
    const Case cases[] = {
        {"waiting for answers", 4000, false},
        {"fetching a description", 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so its request and search counts start at zero.
        FakeRenderer fake(At("127.0.0.2", StandardRenderer("Slow", "uuid:slow")));
        if (c.descriptionHangs) {
            fake.SetHandler("/description.xml", [](const RecordedRequest&) {
                HttpReply reply;
                reply.hang = true;
                return reply;
            });
        }
        START_FAKE(fake);
        UpnpNetworkOptions options = FastOptions();
        options.searchWindowMs = c.windowMs;
        options.descriptionTimeoutMs = 4000;
        CRealUpnpSystem system(options);
        std::shared_ptr<IUPnPDeviceFinder> finder;
        ASSERT_EQ(system.CreateDeviceFinder(&finder), S_OK);
        HRESULT hr = S_OK;
        std::shared_ptr<IUPnPDevices> found;
        const auto start = std::chrono::steady_clock::now();
        // The thread writes hr and found by reference, so they may be read only after the join.
        // Put no ASSERT between here and the join: leaving the test with a joinable thread ends
        // the whole program.
        std::thread search([&] { hr = finder->FindByType(Widen(kRendererType), 0, &found); });
        // Chooses the phase to interrupt. 200 ms is early in the 4000 ms window; 800 ms is past
        // the 300 ms window but well within the 4000 ms description time-out, so the hanging fetch
        // is still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.descriptionHangs ? 800 : 200));
        finder->CancelSearches();
        search.join();
        EXPECT_EQ(hr, E_ABORT);
        EXPECT_LT(SecondsSince(start), 2.5) << "the search would have lasted 4 s";
        EXPECT_EQ(found, nullptr);
        if (c.descriptionHangs) {
            EXPECT_EQ(fake.CountRequests("GET", "/description.xml"), 1) << "cancelled while fetching";
        }
        const std::size_t searches = fake.Searches().size();
        const auto later = std::chrono::steady_clock::now();
        // The same finder is used again on purpose: cancelling is lasting, not limited to the
        // search that was running.
        EXPECT_EQ(finder->FindByType(Widen(kRendererType), 0, &found), E_ABORT);
        EXPECT_LT(SecondsSince(later), 0.5);
        // Gives a datagram time to reach the fake and be recorded; comparing the counts at once
        // could miss it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(fake.Searches().size(), searches) << "a later search sends nothing";
    }
}

namespace {

class NullSystem final : public IUpnpSystem {
public:
    HRESULT CreateDeviceFinder(std::shared_ptr<IUPnPDeviceFinder>*) override { return E_NOTIMPL; }
};

}  // namespace

TEST(UpnpSystem, TheRealServiceUnlessAnotherIsInstalled) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    EXPECT_EQ(&UpnpSystem(), &RealUpnpSystem());
    NullSystem fake;
    SetUpnpSystem(&fake);
    EXPECT_EQ(&UpnpSystem(), &fake);
    // Passing null brings the real system back. This must happen before the local fake is
    // destroyed, or later users would get a reference to a dead object; the checks above are
    // EXPECTs, so a failure still reaches this line.
    SetUpnpSystem(nullptr);
    EXPECT_EQ(&UpnpSystem(), &RealUpnpSystem());
    std::shared_ptr<IUPnPDeviceFinder> finder;
    EXPECT_EQ(RealUpnpSystem().CreateDeviceFinder(&finder), S_OK);
    EXPECT_NE(finder, nullptr);
    std::shared_ptr<IUPnPDevices> devices;
    // The type becomes the ST line of the search datagram, where a line break would start a new
    // header, so such a type is refused as an invalid argument. An empty type is refused too.
    EXPECT_EQ(finder->FindByType(u"bad type\r\n", 0, &devices), E_INVALIDARG);
    EXPECT_EQ(finder->FindByType(u"", 0, &devices), E_INVALIDARG);
}
