/*
 * Invokes UPnP actions through CRealUpnpSystem's service objects against a fake renderer on a
 * loopback address, and checks both ends: the requests the fake recorded, and the result code and
 * out-arguments the caller got. A test adjusts m_options if it needs to, then calls StartAndFind,
 * which starts the fake, searches for it and fills m_av and m_rc. Handlers and canned results are
 * set after that, because StartAndFind creates m_fake. Calls then go through Invoke or straight to
 * InvokeAction, and Posts or CountRequests tell what reached the fake.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "upnpnet_fixture.h"
#include "variant_args.h"

using namespace platform;
using namespace upnpnet_test;

namespace {

// The types the tests expect in SOAPACTION and in the action's namespace. kRcType also builds the
// hand-made replies, so it has to match what the standard fake declares.
constexpr const char* kAvType = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRcType = "urn:schemas-upnp-org:service:RenderingControl:1";

// The whole request body a call should produce. It is compared as one string, so a change of
// attribute order or spacing in the sender fails the test. The arguments go in as given: the
// caller writes them already escaped, "&amp;" for "&".
std::string Envelope(const std::string& type, const std::string& action, const std::string& arguments) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
}

// One fake renderer at 127.0.0.2, found by a real search; the test talks to its services.
class ServiceTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a machine that can't provide the
    // private network reports skipped tests instead of failed ones.
    void SetUp() override {
        if (!m_net.Ok()) {
            GTEST_SKIP() << m_net.Error();
        }
    }

    // Starts the fake (after the test adjusted its options) and finds its two services.
    void StartAndFind(UpnpNetworkOptions options = FastOptions()) {
        // The fake is built from m_options here, so tests change service types and URLs before
        // they call StartAndFind.
        m_fake = std::make_unique<FakeRenderer>(m_options);
        START_FAKE(*m_fake);
        m_system = std::make_unique<CRealUpnpSystem>(options);
        HRESULT hr = E_FAIL;
        const auto devices = Search(*m_system, &hr);
        ASSERT_EQ(hr, S_OK);
        // Exactly one device, so devices[0] is the fake. Any further renderer a test starts must
        // therefore stay silent in the search.
        ASSERT_EQ(devices.size(), 1u);
        std::shared_ptr<IUPnPServices> services;
        ASSERT_EQ(devices[0]->get_Services(&services), S_OK);
        // Services are looked up by service id, not by type, so a test can declare AVTransport:2
        // and still get m_av here.
        ASSERT_EQ(services->get_Item(u"urn:upnp-org:serviceId:AVTransport", &m_av), S_OK);
        ASSERT_EQ(services->get_Item(u"urn:upnp-org:serviceId:RenderingControl", &m_rc), S_OK);
    }

    // Makes one call with the arguments packed into a single array variant. The results land in
    // locals first, so a caller may leave out or ret null when it doesn't care about them.
    HRESULT Invoke(const std::shared_ptr<IUPnPService>& service, const char16_t* action,
                   std::vector<VARIANT> args, VARIANT* out = nullptr, VARIANT* ret = nullptr) {
        VARIANT outArgs, retVal;
        const HRESULT hr = service->InvokeAction(action, Args(std::move(args)), &outArgs, &retVal);
        // Copied whether or not the call succeeded; a caller has to look at the result code before
        // it uses the array in out.
        if (out != nullptr) {
            *out = outArgs;
        }
        if (ret != nullptr) {
            *ret = retVal;
        }
        return hr;
    }

    // The control requests in the order the fake lists them. Fetches of descriptions are GETs and
    // are left out, so a count of these is a count of actions that were really sent.
    std::vector<RecordedRequest> Posts() const {
        std::vector<RecordedRequest> posts;
        for (const RecordedRequest& r : m_fake->Requests()) {
            if (r.method == "POST") {
                posts.push_back(r);
            }
        }
        return posts;
    }

    // Declared first so that it is made before the fake and the system under test and destroyed
    // after them: both use addresses inside this network.
    PrivateNetwork m_net;
    // A default each test may change before StartAndFind. In the standard renderer services[0] is
    // AVTransport and services[1] RenderingControl; the tests that redirect URLs rely on these
    // positions.
    FakeRenderer::Options m_options = [] {
        FakeRenderer::Options o;
        o.address = "127.0.0.2";
        o.root = StandardRenderer("Renderer", "uuid:renderer");
        return o;
    }();
    // Pointers, because the fake and the system are built in StartAndFind, after the test has
    // settled the options.
    std::unique_ptr<FakeRenderer> m_fake;
    std::unique_ptr<CRealUpnpSystem> m_system;
    std::shared_ptr<IUPnPService> m_av;
    std::shared_ptr<IUPnPService> m_rc;
};

}  // namespace

// The arguments are given by position and without names; the names in the expected bodies come
// from the service description. The cases also cover an ampersand that must be escaped, an empty
// string that still gets its element, and 65535, the largest ui2.
TEST_F(ServiceTest, RequestsCarryNamesOrderAndTypes) {
    StartAndFind();
    // GetVolume declares an out-argument, and a reply without it counts as failed, so the fake
    // needs a value to return. The other actions here succeed without one.
    m_fake->SetActionResult("GetVolume", {{"CurrentVolume", "10"}});
    struct Case {
        bool av;
        const char16_t* action;
        std::vector<VARIANT> args;
        std::string expectedArguments;
    };
    const std::vector<Case> cases = {
        {true,
         u"SetAVTransportURI",
         {MakeUI4(0), MakeBSTR(u"http://10.0.0.1:8989/as.wav?x=1&y=2"), MakeBSTR(u"")},
         "<InstanceID>0</InstanceID><CurrentURI>http://10.0.0.1:8989/as.wav?x=1&amp;y=2</CurrentURI>"
         "<CurrentURIMetaData></CurrentURIMetaData>"},
        {true, u"Stop", {MakeUI4(0)}, "<InstanceID>0</InstanceID>"},
        {true, u"Play", {MakeUI4(0), MakeBSTR(u"1")}, "<InstanceID>0</InstanceID><Speed>1</Speed>"},
        {false,
         u"GetVolume",
         {MakeUI4(0), MakeBSTR(u"Master")},
         "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
        {false,
         u"SetVolume",
         {MakeUI4(0), MakeBSTR(u"Master"), MakeUI2(70)},
         "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>70</DesiredVolume>"},
        {false,
         u"SetVolume",
         {MakeUI4(0), MakeBSTR(u"Master"), MakeUI2(65535)},
         "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>65535</DesiredVolume>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Invoke(c.av ? m_av : m_rc, c.action, c.args), S_OK) << Narrow(c.action);
    }
    const auto posts = Posts();
    // Checked before the loop, which indexes posts by case. The calls were made one after another,
    // so posts[i] belongs to cases[i].
    ASSERT_EQ(posts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string action = Narrow(cases[i].action);
        const std::string type = cases[i].av ? kAvType : kRcType;
        EXPECT_EQ(posts[i].path, cases[i].av ? "/AVTransport/control" : "/RenderingControl/control");
        EXPECT_EQ(posts[i].headers.at("soapaction"), "\"" + type + "#" + action + "\"");
        EXPECT_EQ(posts[i].headers.at("content-type"), "text/xml; charset=\"utf-8\"");
        EXPECT_EQ(posts[i].body, Envelope(type, action, cases[i].expectedArguments)) << action;
    }
    // Three calls went to each service, yet its description was requested a single time: it is
    // kept after the first call.
    EXPECT_EQ(m_fake->CountRequests("GET", "/AVTransport/scpd.xml"), 1) << "fetched once";
    EXPECT_EQ(m_fake->CountRequests("GET", "/RenderingControl/scpd.xml"), 1);
}

// The type in the header and in the body's namespace has to come from the device description. A
// sender with a built-in ":1" would fail here.
TEST_F(ServiceTest, SoapActionNamesTheServicesOwnType) {
    m_options.root.services[0].serviceType = "urn:schemas-upnp-org:service:AVTransport:2";
    StartAndFind();
    EXPECT_EQ(Invoke(m_av, u"Stop", {MakeUI4(0)}), S_OK);
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].headers.at("soapaction"), "\"urn:schemas-upnp-org:service:AVTransport:2#Stop\"");
    EXPECT_NE(posts[0].body.find("xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:2\""),
              std::string::npos);
}

// The reply lists Mute first and Level third, but the caller gets Level, Balance, Offset, Preset,
// Mute, Label. Callers read out-arguments by index, so the declared order must win over the order
// in the reply.
TEST_F(ServiceTest, OutArgumentsComeInDeclaredOrderTypedByTheServiceDescription) {
    StartAndFind();
    m_fake->SetActionResult("GetVolume", {{"CurrentVolume", "42"}});
    // In another order than declared; Total is the return value.
    m_fake->SetActionResult("GetMix", {{"Mute", "1"},
                                       {"Label", "Front & Back"},
                                       {"Level", "65535"},
                                       {"Total", "4000000000"},
                                       {"Balance", "-3"},
                                       {"Offset", "-70000"},
                                       {"Preset", "7"}});
    VARIANT out, ret;
    ASSERT_EQ(Invoke(m_rc, u"GetVolume", {MakeUI4(0), MakeBSTR(u"Master")}, &out, &ret), S_OK);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(out.parray->elements.size(), 1u);
    EXPECT_EQ(out.parray->elements[0].vt, VT_UI2);
    EXPECT_EQ(out.parray->elements[0].intVal, 42u);
    // GetVolume has no return value, so ret is left empty and the volume arrives in the array.
    EXPECT_EQ(ret.vt, VT_EMPTY);

    ASSERT_EQ(Invoke(m_rc, u"GetMix", {MakeUI4(0)}, &out, &ret), S_OK);
    // Seven values were sent and six are in the array: Total is handed over through ret instead.
    ASSERT_EQ(out.parray->elements.size(), 6u);
    const auto& e = out.parray->elements;
    EXPECT_EQ(e[0].vt, VT_UI2);
    EXPECT_EQ(e[0].intVal, 65535u);
    EXPECT_EQ(e[1].vt, VT_I2);
    // intVal is compared as unsigned elsewhere, so signed values are narrowed to their own width
    // first. The low 16 bits of -3 are 0xFFFD, which read as int16 give -3 again, whatever the
    // upper bits hold.
    EXPECT_EQ(static_cast<std::int16_t>(e[1].intVal), -3);
    EXPECT_EQ(e[2].vt, VT_I4);
    // -70000 doesn't fit in 16 bits, so this would catch an i4 handled as an i2.
    EXPECT_EQ(static_cast<std::int32_t>(e[2].intVal), -70000);
    EXPECT_EQ(e[3].vt, VT_UI1);
    EXPECT_EQ(e[3].intVal, 7u);
    EXPECT_EQ(e[4].vt, VT_BSTR) << "boolean travels as text";
    EXPECT_EQ(e[4].bstrVal, u"1");
    EXPECT_EQ(e[5].vt, VT_BSTR);
    // The text comes back with a plain ampersand, not with an XML entity.
    EXPECT_EQ(e[5].bstrVal, u"Front & Back");
    EXPECT_EQ(ret.vt, VT_UI4);
    // Above 2147483647, so it survives only if ui4 is parsed as unsigned.
    EXPECT_EQ(ret.intVal, 4000000000u);
}

// Separates calls refused on this side, which must send no control request, from the one the
// renderer itself refuses with fault 701.
TEST_F(ServiceTest, RefusedCallsAndFaultsAreFailureCodes) {
    StartAndFind();
    m_fake->SetActionFault("Play", 701);
    struct Case {
        const char* name;
        bool av;
        const char16_t* action;
        VARIANT args;
        HRESULT expected;
        // Whether a control request is expected at the fake. A fetch of the service description
        // doesn't count, since Posts leaves GETs out.
        bool sent;
    };
    VARIANT notAnArray = MakeBSTR(u"0");
    VARIANT nullArray;
    // The type says array, but no storage is attached; the call must check the pointer as well as
    // the type.
    nullArray.vt = VT_ARRAY | VT_VARIANT;
    // The numeric cases lie just outside the declared types: 70000 exceeds ui2's 65535, and
    // 0xFFFFFFFF typed as VT_I4 is -1, which must not pass as 4294967295. "stop" shows that action
    // names are matched with their case.
    const std::vector<Case> cases = {
        {"UPnP fault", true, u"Play", Args({MakeUI4(0), MakeBSTR(u"1")}), UpnpFaultResult(701), true},
        {"unknown action", true, u"Pause", Args({MakeUI4(0)}), UPNP_E_INVALID_ACTION, false},
        {"action name in another case", true, u"stop", Args({MakeUI4(0)}), UPNP_E_INVALID_ACTION, false},
        {"action name that is not a name", true, u"Stop><x", Args({MakeUI4(0)}), UPNP_E_INVALID_ACTION,
         false},
        {"too few arguments", true, u"SetAVTransportURI", Args({MakeUI4(0), MakeBSTR(u"http://x/")}),
         UPNP_E_INVALID_ARGUMENTS, false},
        {"too many arguments", true, u"Stop", Args({MakeUI4(0), MakeUI4(0)}), UPNP_E_INVALID_ARGUMENTS,
         false},
        {"volume beyond ui2", false, u"SetVolume", Args({MakeUI4(0), MakeBSTR(u"Master"), MakeUI4(70000)}),
         UPNP_E_INVALID_ARGUMENTS, false},
        {"text for a number", true, u"Stop", Args({MakeBSTR(u"zero")}), UPNP_E_INVALID_ARGUMENTS, false},
        {"negative for ui4", true, u"Stop", Args({Typed(VT_I4, 0xFFFFFFFF)}), UPNP_E_INVALID_ARGUMENTS,
         false},
        {"empty argument", true, u"Stop", Args({VARIANT{}}), UPNP_E_INVALID_ARGUMENTS, false},
        {"control byte in a string", true, u"Play", Args({MakeUI4(0), MakeBSTR(u"1\u0001")}),
         UPNP_E_INVALID_ARGUMENTS, false},
        {"arguments not in an array", true, u"Stop", notAnArray, UPNP_E_INVALID_ARGUMENTS, false},
        {"array without storage", true, u"Stop", nullArray, UPNP_E_INVALID_ARGUMENTS, false},
    };
    for (const Case& c : cases) {
        const std::size_t before = Posts().size();
        // Filled with a marker beforehand, so the check below shows that a failed call leaves the
        // caller's out variant alone.
        VARIANT out = MakeBSTR(u"untouched"), ret = MakeBSTR(u"untouched");
        // Called directly, not through Invoke, which would wrap the arguments in an array and
        // overwrite out with its own local.
        EXPECT_EQ((c.av ? m_av : m_rc)->InvokeAction(c.action, c.args, &out, &ret), c.expected) << c.name;
        EXPECT_EQ(Posts().size(), before + (c.sent ? 1 : 0)) << c.name;
        EXPECT_EQ(out.bstrVal, u"untouched") << c.name;
    }
}

TEST_F(ServiceTest, BadRepliesFailCleanly) {
    StartAndFind();
    // A correct answer, reused below with one thing spoiled at a time: its status, its length or
    // its size.
    const std::string ok = SoapResponse(kRcType, "GetVolume", {{"CurrentVolume", "5"}});
    struct Case {
        const char* name;
        HttpReply reply;
        HRESULT expected;
    };
    // The status decides how a fault is read: with 500 its code reaches the caller, as in
    // UpnpFaultResult(714), with 200 the result is UPNP_E_DEVICE_ERROR. The oversized case is a
    // good reply followed by 300 KiB of spaces, so its size is what fails it. The last case
    // succeeds because the value is taken by position, though it is named Volume and not
    // CurrentVolume.
    const std::vector<Case> cases = {
        {"not found", HttpReply{404, "", false, {}}, UPNP_E_ACTION_REQUEST_FAILED},
        {"server error without a fault", HttpReply{500, "<html>oops</html>", false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"fault of a renderer that refuses the stream's type",
         HttpReply{500, SoapFault(714, "Illegal MIME-type"), false, {}}, UpnpFaultResult(714)},
        {"fault with status 200", HttpReply{200, SoapFault(402, "Invalid Args"), false, {}},
         UPNP_E_DEVICE_ERROR},
        {"success with status 500", HttpReply{500, ok, false, {}}, UPNP_E_ACTION_REQUEST_FAILED},
        {"redirect to a good answer", HttpReply{307, "", false, {{"Location", "/ok"}}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"not XML", HttpReply{200, "garbage", false, {}}, UPNP_E_ACTION_REQUEST_FAILED},
        {"truncated", HttpReply{200, ok.substr(0, ok.size() / 2), false, {}}, UPNP_E_ACTION_REQUEST_FAILED},
        {"another action's response", HttpReply{200, SoapResponse(kRcType, "SetVolume", {}), false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"out-argument missing", HttpReply{200, SoapResponse(kRcType, "GetVolume", {}), false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"out-argument not a number",
         HttpReply{200, SoapResponse(kRcType, "GetVolume", {{"CurrentVolume", "loud"}}), false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"out-argument beyond ui2",
         HttpReply{200, SoapResponse(kRcType, "GetVolume", {{"CurrentVolume", "65536"}}), false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"oversized", HttpReply{200, ok + std::string(300 * 1024, ' '), false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"deeply nested", HttpReply{200, std::string(5000, '<') + "a", false, {}},
         UPNP_E_ACTION_REQUEST_FAILED},
        {"positional out-argument under another name",
         HttpReply{200, SoapResponse(kRcType, "GetVolume", {{"Volume", "9"}}), false, {}}, S_OK},
    };
    // The redirect's target gives a good answer, so a client that followed it would return S_OK
    // and show up in the count at the end.
    m_fake->SetHandler("/ok", [ok](const RecordedRequest&) { return HttpReply{200, ok, false, {}}; });
    for (const Case& c : cases) {
        const HttpReply reply = c.reply;
        m_fake->SetHandler("/RenderingControl/control", [reply](const RecordedRequest&) { return reply; });
        VARIANT out;
        EXPECT_EQ(Invoke(m_rc, u"GetVolume", {MakeUI4(0), MakeBSTR(u"Master")}, &out), c.expected) << c.name;
    }
    EXPECT_EQ(m_fake->CountRequests("POST", "/ok"), 0) << "no redirect followed";
}

namespace {

// A TCP server that answers every connection with bytes that are not HTTP.
class JunkServer {
public:
    // Binds to port 0, so the system picks a free one. If a step fails, m_port stays 0 and no
    // thread starts; the test checks Port() before going on.
    explicit JunkServer(const char* address) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        // getsockname comes after bind because the chosen port is known only then.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                // Waits 20 ms at most, so the loop looks at m_stop again soon. A plain blocking
                // accept would keep the destructor's join waiting when no client connects.
                if (poll(&p, 1, 20) <= 0) {
                    continue;
                }
                const int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) {
                    continue;
                }
                ++m_connections;  // before the answer, which the client may check at once
                char buffer[4096];
                pollfd q{c, POLLIN, 0};
                // Takes in the request before answering. Closing a socket with unread input can
                // reset the connection, and the client might then lose the junk it is meant to
                // see.
                if (poll(&q, 1, 2000) > 0) {
                    (void)!read(c, buffer, sizeof buffer);
                }
                const char junk[] = "\x16\x03\x01 this is not HTTP at all\r\n\r\n\xff\xfe";
                (void)!write(c, junk, sizeof junk - 1);
                close(c);
            }
        });
    }
    ~JunkServer() {
        // Stop, then join, then close: the thread polls m_fd until it ends, so the descriptor has
        // to outlive it. After a failed constructor there is no thread to join.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_fd);
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections; }

private:
    int m_fd = -1;
    int m_port = 0;
    // This flag and the connection count are shared between the test's thread and the server's,
    // hence atomic. m_fd and m_port are set before the thread starts.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace

TEST_F(ServiceTest, NonHttpAnswerFails) {
    // On the fake's own address, because a control URL on another host is refused without a
    // connection and with the same result code.
    JunkServer junk("127.0.0.2");
    ASSERT_NE(junk.Port(), 0);
    m_options.root.services[1].controlUrl = "http://127.0.0.2:" + std::to_string(junk.Port()) + "/control";
    StartAndFind();
    EXPECT_EQ(Invoke(m_rc, u"GetVolume", {MakeUI4(0), MakeBSTR(u"Master")}), UPNP_E_ACTION_REQUEST_FAILED);
    // One connection shows that the junk was really received, and that the failed call wasn't
    // tried a second time.
    EXPECT_EQ(junk.Connections(), 1);
}

// An action may wait at two points, the fetch of the service description and the control request.
// Both must end by the time-out with the ordinary failure code.
TEST_F(ServiceTest, ARendererThatNeverAnswersFailsWithinTheTimeOut) {
    UpnpNetworkOptions options = FastOptions();
    options.actionTimeoutMs = 1500;
    StartAndFind(options);
    // The control request hangs; then, on the other service, the service description does.
    m_fake->SetHandler("/RenderingControl/control", [](const RecordedRequest&) {
        return HttpReply{200, "", true, {}};
    });
    m_fake->SetHandler("/AVTransport/scpd.xml", [](const RecordedRequest&) {
        return HttpReply{200, "", true, {}};
    });
    struct Case {
        const char* name;
        std::shared_ptr<IUPnPService> service;
        const char16_t* action;
        std::vector<VARIANT> args;
    };
    const std::vector<Case> cases = {
        {"control request hangs", m_rc, u"GetVolume", {MakeUI4(0), MakeBSTR(u"Master")}},
        {"service description hangs", m_av, u"Stop", {MakeUI4(0)}},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Invoke(c.service, c.action, c.args), UPNP_E_ACTION_REQUEST_FAILED) << c.name;
        const double seconds = SecondsSince(start);
        // The lower bound tells a time-out from an immediate refusal, which would return the same
        // code. 1.2 leaves some slack under the 1.5 s set above, and the upper bound leaves plenty
        // for a loaded machine.
        EXPECT_GE(seconds, 1.2) << c.name << ": it waited for the answer";
        EXPECT_LT(seconds, 8.0) << c.name << ": bounded by the 1.5 s time-out";
    }
    // The request that timed out was sent once; it isn't repeated within the call.
    EXPECT_EQ(m_fake->CountRequests("POST", "/RenderingControl/control"), 1);
}

TEST_F(ServiceTest, AServiceDescriptionThatFailedIsFetchedAgain) {
    StartAndFind();
    // Shared with the handler, which the fake keeps: the fake belongs to the fixture and outlives
    // the locals of this test.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    m_fake->SetHandler("/AVTransport/scpd.xml", [attempts](const RecordedRequest&) {
        return ++*attempts == 1 ? HttpReply{503, "busy", false, {}}
                                : HttpReply{200, kAvTransportScpd, false, {}};
    });
    // The first fetch gets 503, so this Stop fails. The next Stop fetches again and succeeds, and
    // Play uses the description now kept, which leaves the count at 2.
    EXPECT_EQ(Invoke(m_av, u"Stop", {MakeUI4(0)}), UPNP_E_ACTION_REQUEST_FAILED);
    EXPECT_EQ(Invoke(m_av, u"Stop", {MakeUI4(0)}), S_OK);
    EXPECT_EQ(Invoke(m_av, u"Play", {MakeUI4(0), MakeBSTR(u"1")}), S_OK);
    EXPECT_EQ(attempts->load(), 2);
}

// A device description may name URLs on any host. One service here points its control URL
// elsewhere and the other its description URL, so both kinds of request are covered.
TEST_F(ServiceTest, RequestsGoOnlyToTheHostThatAnswered) {
    FakeRenderer::Options otherOptions;
    otherOptions.address = "127.0.0.9";
    otherOptions.root = StandardRenderer("Other", "uuid:other");
    // Silent in the search, since StartAndFind expects exactly one device.
    otherOptions.answerSearches = false;
    FakeRenderer other(otherOptions);
    START_FAKE(other);
    const std::string elsewhere = "http://127.0.0.9:" + std::to_string(other.Port());
    m_options.root.services[0].controlUrl = elsewhere + "/AVTransport/control";
    m_options.root.services[1].scpdUrl = elsewhere + "/RenderingControl/scpd.xml";
    StartAndFind();
    EXPECT_EQ(Invoke(m_av, u"Stop", {MakeUI4(0)}), UPNP_E_ACTION_REQUEST_FAILED);
    EXPECT_EQ(Invoke(m_rc, u"GetVolume", {MakeUI4(0), MakeBSTR(u"Master")}), UPNP_E_ACTION_REQUEST_FAILED);
    EXPECT_EQ(other.Requests().size(), 0u);
    // The AVTransport description lies on the answering host and is fetched as usual; what is
    // refused is the control request to the other host.
    EXPECT_EQ(m_fake->CountRequests("GET", "/AVTransport/scpd.xml"), 1) << "its own host is asked";
}

// One thread sends Stop on m_av while two share m_rc, so calls overlap both across services and on
// one service object.
TEST_F(ServiceTest, ActionsFromSeveralThreadsAtOnce) {
    StartAndFind();
    m_fake->SetActionResult("GetVolume", {{"CurrentVolume", "33"}});
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                HRESULT hr;
                if (t == 0) {
                    // Null for both results is accepted: Stop has nothing to return and still
                    // gives S_OK.
                    hr = m_av->InvokeAction(u"Stop", Args({MakeUI4(0)}), nullptr, nullptr);
                } else {
                    VARIANT out, ret;
                    hr =
                        m_rc->InvokeAction(u"GetVolume", Args({MakeUI4(0), MakeBSTR(u"Master")}), &out, &ret);
                    // A reply mixed up between threads would still be a success code, so the value
                    // is checked too and a wrong one is turned into a failure.
                    if (Succeeded(hr) &&
                        (out.parray->elements.size() != 1 || out.parray->elements[0].intVal != 33)) {
                        hr = E_FAIL;
                    }
                }
                if (hr == S_OK) {
                    ++successes;
                }
            }
        });
    }
    // Joined before the counts are read, and before the locals the threads hold by reference go
    // out of scope.
    for (auto& t : threads) {
        t.join();
    }
    // Three threads with five calls each, all of which must succeed.
    EXPECT_EQ(successes.load(), 15);
    // Two threads may need this description at the same moment, yet it must be fetched once and
    // shared.
    EXPECT_EQ(m_fake->CountRequests("GET", "/RenderingControl/scpd.xml"), 1);
}
