/*
 * Drives CMediaRenderer against a scripted fake device and checks what the renderer derives, sends
 * and returns. The usual path is to build a device around a shared action journal, hand it to a
 * renderer, open that, call it, and then read the journal for the actions and arguments that
 * reached the services. Services are scripted through results, responders, out arguments and
 * hooks, set before the call they are meant to affect. Most tests are tables whose rows get a
 * fresh device and renderer, so neither journal entries nor remembered state leak from one row to
 * the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_upnp.h"
#include "upnp/media_renderer.h"

using namespace fakeupnp;
using platform::WString;

namespace {

// An opened renderer on a fake device; the device stays reachable for scripting.
struct OpenedRenderer {
    // The device writes its actions into this journal and the test reads them from here. The
    // member initialiser runs before the constructor body, so the journal already exists when the
    // device is made from it.
    std::shared_ptr<ActionJournal> journal = std::make_shared<ActionJournal>();
    std::shared_ptr<FakeDevice> device;
    std::unique_ptr<CMediaRenderer> renderer;

    // The same URL goes to the device and to the renderer, so a test that passes another one
    // changes both together.
    explicit OpenedRenderer(const WString& name = u"Living Room",
                            const WString& url = u"http://192.168.1.20:49152/desc") {
        device = MakeRendererDevice("r", name, url, journal);
        renderer = std::make_unique<CMediaRenderer>(device, url);
        // GoogleTest's fatal assertions return from the enclosing function and cannot be used in a
        // constructor, so a failed open is recorded here and the test body still runs.
        EXPECT_TRUE(renderer->Open());
    }
};

}  // namespace

TEST(MediaRendererNames, WorkedExamples) {
    struct Case {
        const char16_t* friendlyName;
        const char16_t* url;
        const char16_t* displayName;
        const char16_t* hostPort;
        const char16_t* hostAddress;
    };
    const Case cases[] = {
        {u"Living Room", u"http://192.168.1.20:49152/desc", u"Living Room(192.168.1.20:49152)",
         u"192.168.1.20:49152", u"192.168.1.20"},
        {u"Living Room", u"http://10.0.0.7/web/index.html", u"Living Room(10.0.0.7)", u"10.0.0.7",
         u"10.0.0.7"},
        {u"Living Room", u"http://10.0.0.7:8080", u"Living Room(10.0.0.7:8080)", u"10.0.0.7:8080",
         u"10.0.0.7"},
        {u"Living Room", u"https://10.0.0.7/", u"Living Room()", u"", u""},
        {u"Living Room", u"/x", u"Living Room()", u"", u""},
        {u"Living Room", u"http://", u"Living Room()", u"", u""},
        {u"Living Room", u"", u"Living Room()", u"", u""},
        {u"Living Room", u"http://a", u"Living Room(a)", u"a", u"a"},
        {u"Living Room", u"HTTP://h:1/", u"Living Room(h:1)", u"h:1", u"h"},
        {u"", u"http://10.0.0.7:8080/", u"(10.0.0.7:8080)", u"10.0.0.7:8080", u"10.0.0.7"},
        {u"K\u00fcche \u266b", u"http://10.0.0.7:1:2/", u"K\u00fcche \u266b(10.0.0.7:1:2)", u"10.0.0.7:1:2",
         u"10.0.0.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Narrow(c.url));
        OpenedRenderer r(c.friendlyName, c.url);
        EXPECT_EQ(r.renderer->GetDisplayName(), c.displayName);
        EXPECT_EQ(r.renderer->GetHostPort(), c.hostPort);
        EXPECT_EQ(r.renderer->GetHostAddress(), c.hostAddress);
    }
}

// The client to admit is where the renderer answered from, whatever its presentation URL names.
TEST(MediaRendererNames, NetworkAddressIsWhereTheDeviceAnsweredFrom) {
    struct Case {
        const char16_t* url;
        // What the fake device reports as the address it answered from: a value, an empty value,
        // or a failing read.
        Property networkAddress;
        const char16_t* expected;
    };
    // The first row can pass only with the device's own report, because an https URL yields no
    // host. The last two rows make that report unusable, by failure and by an empty value, and
    // expect the URL's host without its port.
    const Case cases[] = {
        {u"https://10.0.0.7/", Property::Of(u"10.0.0.7"), u"10.0.0.7"},
        {u"http://renderer.lan:8080/", Property::Of(u"10.0.0.7"), u"10.0.0.7"},
        {u"http://10.9.9.9/", Property::Of(u"10.0.0.7"), u"10.0.0.7"},  // another of its addresses
        {u"http://10.0.0.7:8080/", Property::Failing(), u"10.0.0.7"},    // cannot tell: the URL's host
        {u"http://10.0.0.7:8080/", Property::Of(u""), u"10.0.0.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Narrow(c.url));
        auto journal = std::make_shared<ActionJournal>();
        auto device = MakeRendererDevice("r", u"Den", c.url, journal);
        // Set before the renderer exists, so the scripted answer is in place whenever the renderer
        // reads it.
        device->m_networkAddress = c.networkAddress;
        CMediaRenderer renderer(device, c.url);
        ASSERT_TRUE(renderer.Open());
        EXPECT_EQ(renderer.GetNetworkAddress(), c.expected);
    }
}

// Opening needs AVTransport, RenderingControl and a friendly name that can be read; a name that is
// empty or absent still opens. After a failed open the display name is "(h:1)" even in the rows
// where the device has the readable name "Den", so the URL part does not depend on opening while
// the name part does.
TEST(MediaRendererOpen, NeedsBothServicesAndAReadableName) {
    struct Case {
        const char* name;
        bool avTransport;
        bool renderingControl;
        // The result the fake gives when its services are asked for. With E_FAIL the open has to
        // fail although both services are still in the map.
        platform::HRESULT servicesResult;
        Property friendlyName;
        bool opens;
        const char16_t* displayName;
    };
    const Case cases[] = {
        {"complete", true, true, platform::S_OK, Property::Of(u"Den"), true, u"Den(h:1)"},
        {"name present but empty", true, true, platform::S_OK, Property::Of(u""), true, u"(h:1)"},
        {"name absent counts as empty", true, true, platform::S_OK, Property::Absent(), true, u"(h:1)"},
        {"name unreadable", true, true, platform::S_OK, Property::Failing(), false, u"(h:1)"},
        {"no RenderingControl", true, false, platform::S_OK, Property::Of(u"Den"), false, u"(h:1)"},
        {"no AVTransport", false, true, platform::S_OK, Property::Of(u"Den"), false, u"(h:1)"},
        {"services unreadable", true, true, platform::E_FAIL, Property::Of(u"Den"), false, u"(h:1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = std::make_shared<ActionJournal>();
        auto device = MakeRendererDevice("r", u"unused", u"http://h:1/", journal);
        device->m_friendlyName = c.friendlyName;
        device->m_servicesResult = c.servicesResult;
        // The device is made with both services, and a row takes away the one it wants missing.
        if (!c.avTransport) {
            device->m_services.erase(kAVTransportId);
        }
        if (!c.renderingControl) {
            device->m_services.erase(kRenderingControlId);
        }
        // Taken before the move below, which leaves the local pointer empty. From then on the test
        // holds no owning reference, so the watch expires only if the renderer, and whatever it
        // handed the pointer to, lets go by the end of the inner scope.
        std::weak_ptr<FakeDevice> watch = device;
        {
            CMediaRenderer renderer(std::move(device), u"http://h:1/");
            EXPECT_EQ(renderer.Open(), c.opens);
            EXPECT_EQ(renderer.GetDisplayName(), c.displayName);
        }
        EXPECT_TRUE(watch.expired()) << "destruction releases the device";
        EXPECT_EQ(journal->Size(), 0u) << "opening sends no action";
    }
}

// Each call must produce exactly one action, with arguments of the right type, order and value.
// Instance 0 comes first as a UI4, and the volume travels as a UI2.
TEST(MediaRendererActions, SendTheirArgumentsInOrderWithTheirTypes) {
    struct Case {
        const char* name;
        // Returns the call's own success where the row has one to check. The SetVolume rows return
        // true themselves, so for them the check lies entirely in the journal record.
        std::function<bool(CMediaRenderer&)> call;
        // The fake's device name, a colon and the action name, as they are put together from the
        // record below.
        const char* expectedCall;
        const char* expectedArgs;
    };
    const Case cases[] = {
        {"Play", [](CMediaRenderer& r) { return r.Play(); }, "r:Play", "UI4:0 BSTR:1"},
        {"Stop", [](CMediaRenderer& r) { return r.Stop(); }, "r:Stop", "UI4:0"},
        {"GetVolume",
         [](CMediaRenderer& r) {
             std::uint32_t v = 0;
             return r.GetVolume(v);
         },
         "r:GetVolume", "UI4:0 BSTR:Master"},
        {"SetVolume 70",
         [](CMediaRenderer& r) {
             r.SetVolume(70);
             return true;
         },
         "r:SetVolume", "UI4:0 BSTR:Master UI2:70"},
        {"SetVolume keeps the low 16 bits",
         [](CMediaRenderer& r) {
             // 0x10046 is 65606; its low 16 bits are 0x0046, which is 70. The value is cut and not
             // clamped, just as -1 becomes 65535 in the next row.
             r.SetVolume(0x10046);
             return true;
         },
         "r:SetVolume", "UI4:0 BSTR:Master UI2:70"},
        {"SetVolume -1",
         [](CMediaRenderer& r) {
             r.SetVolume(-1);
             return true;
         },
         "r:SetVolume", "UI4:0 BSTR:Master UI2:65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedRenderer r;
        EXPECT_TRUE(c.call(*r.renderer));
        const auto records = r.journal->All();
        // Fatal, because the checks below index the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].device + ":" + platform::Narrow(records[0].action), c.expectedCall);
        EXPECT_EQ(records[0].argsType, platform::VT_ARRAY | platform::VT_VARIANT);
        EXPECT_EQ(DescribeArgs(records[0].args), c.expectedArgs);
    }
}

// The stream's URL goes with DIDL-Lite metadata describing it (type and DLNA fields in the <res>,
// everything escaped), which strict renderers want; a renderer that answers that with a UPnP fault
// gets the same call with empty metadata, and the form it took is tried first from then on. No
// answer at all is not a refusal of the metadata: nothing more is sent.
TEST(MediaRendererSetUri, SendsStreamMetadataAndFallsBackToEmptyWhenRefused) {
    // The ampersand and angle brackets show where escaping applies: the URL argument must carry
    // them as they are, the metadata must carry them as entities.
    const WString url = u"http://10.0.0.2:8989/as.wav?a=1&b=<2>";
    // Two different fault codes let the "refuses both" row tell which answer is reported: metadata
    // gets 714, the empty form gets 716, and the caller must see 716, the later one.
    const platform::HRESULT illegalType = platform::UpnpFaultResult(714);
    const platform::HRESULT notFound = platform::UpnpFaultResult(716);
    // The renderer's answer to a call with metadata and to one without.
    struct Case {
        const char* name;
        platform::HRESULT withMetadata;
        platform::HRESULT empty;
        const char* firstCall;   // forms sent: D metadata, E empty
        // The forms sent by a second call on the same renderer, which shows what the first one
        // taught it. After "DE" succeeded it is just "E"; after both were refused nothing was
        // learned and it is "DE" again.
        const char* secondCall;
        bool ok;
        platform::HRESULT error;
    };
    const Case cases[] = {
        {"takes both", platform::S_OK, platform::S_OK, "D", "D", true, platform::S_OK},
        {"wants metadata", platform::S_OK, illegalType, "D", "D", true, platform::S_OK},
        {"refuses metadata", notFound, platform::S_OK, "DE", "E", true, platform::S_OK},
        {"refuses metadata, unnumbered fault", platform::UPNP_E_DEVICE_ERROR, platform::S_OK, "DE", "E", true,
         platform::S_OK},
        {"refuses both", illegalType, notFound, "DE", "DE", false, notFound},
        {"no answer", platform::UPNP_E_ACTION_REQUEST_FAILED, platform::S_OK, "D", "D", false,
         platform::UPNP_E_ACTION_REQUEST_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedRenderer r;
        // Answers by the form of the third argument, so one responder serves the first try and the
        // fallback. The size is tested first to keep the index in range. It refers to the current
        // row, which outlives the renderer of this iteration.
        AVTransportOf(*r.device)->SetResponder([&](const WString&, const std::vector<platform::VARIANT>& args) {
            return args.size() == 3 && args[2].bstrVal.empty() ? c.empty : c.withMetadata;
        });
        // Both calls go to the same renderer on purpose; a new one for the second call would have
        // nothing remembered.
        std::string forms[2];
        for (std::string& form : forms) {
            // Without this the second pass would also collect the forms of the first, giving "DD"
            // where "D" is expected.
            r.journal->Clear();
            // No row expects this value, so a call that leaves the error unset fails the
            // comparison, on success as well as on failure.
            platform::HRESULT error = platform::E_UNEXPECTED;
            EXPECT_EQ(r.renderer->SetAVTransportURI(url, &error), c.ok);
            EXPECT_EQ(error, c.error);
            for (const ActionRecord& record : r.journal->All()) {
                ASSERT_EQ(record.action, u"SetAVTransportURI");
                ASSERT_EQ(record.args.size(), 3u);
                EXPECT_EQ(DescribeArgs({record.args[0], record.args[1]}), "UI4:0 BSTR:" + platform::Narrow(url));
                form += record.args[2].bstrVal.empty() ? "E" : "D";
            }
        }
        EXPECT_EQ(forms[0], c.firstCall);
        EXPECT_EQ(forms[1], c.secondCall);
    }

    // A new renderer on a device without a responder: the first try, with metadata, is accepted,
    // so record 0 holds the DIDL-Lite text.
    OpenedRenderer r;
    ASSERT_TRUE(r.renderer->SetAVTransportURI(url));
    const std::string didl = platform::Narrow(r.journal->All().at(0).args.at(2).bstrVal);
    // The parts are looked for one by one, so the title's text and the order of the elements stay
    // free. The res part expects the URL with "&" as "&amp;" and "<2>" as "&lt;2&gt;".
    for (const char* part : {
             "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"",
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"",
             "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"",
             "<dc:title>",
             "<upnp:class>object.item.audioItem.audioBroadcast</upnp:class>",
             "<res protocolInfo=\"http-get:*:audio/wav:DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
             "01700000000000000000000000000000\">http://10.0.0.2:8989/as.wav?a=1&amp;b=&lt;2&gt;</res>",
             "</item></DIDL-Lite>",
         }) {
        EXPECT_NE(didl.find(part), std::string::npos) << part << " in " << didl;
    }
}

// A search that replaces the list keeps what a renderer was found to take with its name.
TEST(MediaRendererSetUri, TheFormThatWorkedOutlivesAListReplacement) {
    OpenedRenderer before;
    // This device refuses metadata with a fault and takes the empty form, so the first renderer
    // learns the empty form from its fallback.
    AVTransportOf(*before.device)->SetResponder([](const WString&, const std::vector<platform::VARIANT>& args) {
        return std::optional<platform::HRESULT>(args[2].bstrVal.empty() ? platform::S_OK
                                                                        : platform::UpnpFaultResult(716));
    });
    ASSERT_TRUE(before.renderer->SetAVTransportURI(u"http://x/"));
    // The second device has no such responder and would accept metadata. A single record with an
    // empty third argument can therefore come only from the form that was taken over.
    OpenedRenderer after;
    after.renderer->TakeMetadataForm(*before.renderer);
    ASSERT_TRUE(after.renderer->SetAVTransportURI(u"http://x/"));
    ASSERT_EQ(after.journal->Size(), 1u);
    EXPECT_EQ(after.journal->All()[0].args[2].bstrVal, u"") << "the empty form first";
}

// Every row calls three times on one renderer: with the other service failing, which must not
// matter; with its own service failing, which must be reported; and with a success code other than
// S_OK.
TEST(MediaRendererActions, TravelOnTheirOwnServiceAndReportItsFailure) {
    struct Case {
        const char* name;
        bool renderingControl;  // the failing service
        // Has to be repeatable, since the same call is made three times with different scripted
        // results.
        std::function<bool(CMediaRenderer&)> call;
    };
    const Case cases[] = {
        {"SetAVTransportURI", false, [](CMediaRenderer& r) { return r.SetAVTransportURI(u"u"); }},
        {"Play", false, [](CMediaRenderer& r) { return r.Play(); }},
        {"Stop", false, [](CMediaRenderer& r) { return r.Stop(); }},
        {"GetVolume", true,
         [](CMediaRenderer& r) {
             std::uint32_t v = 0;
             return r.GetVolume(v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedRenderer r;
        auto failing = c.renderingControl ? RenderingControlOf(*r.device) : AVTransportOf(*r.device);
        auto other = c.renderingControl ? AVTransportOf(*r.device) : RenderingControlOf(*r.device);
        // The row's name doubles as the action name, so it must be spelled exactly as the action
        // is sent; otherwise the scripted results would apply to nothing.
        const WString action = platform::Widen(c.name);
        other->SetResult(action, platform::UPNP_E_DEVICE_ERROR);  // must not be the one asked
        EXPECT_TRUE(c.call(*r.renderer));
        // For SetAVTransportURI this result counts as a refusal of the metadata, so the empty form
        // is tried too. It is the same action and fails the same way, so the call still reports
        // failure.
        failing->SetResult(action, platform::UPNP_E_DEVICE_ERROR);
        EXPECT_FALSE(c.call(*r.renderer));
        // S_FALSE is positive, so comparing the result with S_OK for equality would wrongly turn
        // this call into a failure.
        failing->SetResult(action, platform::S_FALSE);
        EXPECT_TRUE(c.call(*r.renderer)) << "any non-negative result is a success";
    }
}

TEST(MediaRendererVolume, ReadsTheLowSixteenBitsOfTheFirstOutArgument) {
    // Wraps the elements in the zero-based array of variants in which an action's out arguments
    // come back. An empty vector gives an array without an element 0, which is a row of its own
    // below.
    auto arrayOf = [](std::vector<platform::VARIANT> elements) {
        platform::VARIANT v;
        v.vt = platform::VT_ARRAY | platform::VT_VARIANT;
        v.parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0,
                                                   static_cast<unsigned long>(elements.size()));
        for (std::size_t i = 0; i < elements.size(); ++i) {
            platform::SafeArrayPutElement(v.parray.get(), static_cast<long>(i), elements[i]);
        }
        return v;
    };
    // A signed 32-bit value with all bits set. Its low 16 bits are 0xFFFF, so the volume read is
    // 65535 and not a sign-extended number.
    platform::VARIANT wide;
    wide.vt = platform::VT_I4;
    wide.intVal = 0xFFFFFFFF;
    struct Case {
        const char* name;
        platform::VARIANT out;
        platform::HRESULT hr;
        bool result;
        std::uint32_t volume;  // 77 (the caller's value) when untouched
    };
    // The value is masked and its tag ignored: 0x12345 gives 0x2345, and a string leaves the
    // number at 0. A successful call whose answer holds no value reports success with volume 0,
    // whereas a failed call leaves the caller's variable alone.
    const Case cases[] = {
        {"UI2 30", arrayOf({platform::MakeUI2(30)}), platform::S_OK, true, 30},
        {"UI4 above 65535", arrayOf({platform::MakeUI4(0x12345)}), platform::S_OK, true, 0x2345},
        {"I4 all ones", arrayOf({wide}), platform::S_OK, true, 0xFFFF},
        {"first of two", arrayOf({platform::MakeUI2(5), platform::MakeUI2(9)}), platform::S_OK, true, 5},
        {"string value: its tag is not looked at", arrayOf({platform::MakeBSTR(u"42")}), platform::S_OK, true,
         0},
        {"no element 0", arrayOf({}), platform::S_OK, true, 0},
        {"no array at all", platform::VARIANT{}, platform::S_OK, true, 0},
        {"failed call", arrayOf({platform::MakeUI2(30)}), platform::UPNP_E_ACTION_REQUEST_FAILED, false, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedRenderer r;
        // The out argument is set in the failing row too. Its 30 must not reach the caller, which
        // shows that the result decides before the value is stored.
        RenderingControlOf(*r.device)->SetOutArgs(u"GetVolume", c.out);
        RenderingControlOf(*r.device)->SetResult(u"GetVolume", c.hr);
        std::uint32_t volume = 77;
        EXPECT_EQ(r.renderer->GetVolume(volume), c.result);
        EXPECT_EQ(volume, c.volume);
    }
}

// Without Open every call has to fail or do nothing, and the caller's volume stays as it was. The
// display name already works in part: the host comes from the URL given to the constructor, the
// name is still empty.
TEST(MediaRendererActions, UnopenedRendererSendsNothing) {
    auto journal = std::make_shared<ActionJournal>();
    CMediaRenderer renderer(MakeRendererDevice("r", u"n", u"http://h/", journal), u"http://h/");
    std::uint32_t volume = 77;
    EXPECT_FALSE(renderer.GetVolume(volume));
    EXPECT_EQ(volume, 77u);
    renderer.SetVolume(10);
    EXPECT_FALSE(renderer.SetAVTransportURI(u"u"));
    EXPECT_FALSE(renderer.Play());
    EXPECT_FALSE(renderer.Stop());
    EXPECT_EQ(journal->Size(), 0u);
    EXPECT_EQ(renderer.GetDisplayName(), u"(h)");
}

// One AVTransport action at a time per renderer; the volume calls do not wait for them.
TEST(MediaRendererConcurrency, TransportActionsAreSerialisedVolumeIsNot) {
    OpenedRenderer r;
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are read and written under the mutex; the hook runs during Play on one thread
    // while the test signals from another.
    bool playEntered = false;
    bool releasePlay = false;
    // Holds Play inside the AVTransport service until the test lets it go. Other actions pass
    // straight through, so a Stop that got in beside it would finish at once and be noticed.
    AVTransportOf(*r.device)->SetHook([&](const WString& action) {
        if (action != u"Play") {
            return;
        }
        std::unique_lock lock(mutex);
        playEntered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return releasePlay; });
    });
    std::thread play([&] { r.renderer->Play(); });
    {
        // Stop must not be started before Play is inside the service, or it could win the race and
        // be the first call. The time limit turns a Play that never arrives into a test failure.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return playEntered; }));
    }
    // Atomic because this thread reads it while the other may be writing it.
    std::atomic<bool> stopDone{false};
    std::thread stop([&] {
        r.renderer->Stop();
        stopDone = true;
    });
    std::uint32_t volume = 0;
    EXPECT_TRUE(r.renderer->GetVolume(volume));  // would hang here if it waited for the renderer's lock
    r.renderer->SetVolume(3);
    // Gives Stop time to get through if nothing held it back. A slow machine cannot make the next
    // check fail wrongly, since a Stop that has not run yet leaves the flag false as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopDone.load());
    {
        // The flag changes under the mutex, so the hook cannot test it, miss the notification and
        // then sleep on.
        std::lock_guard lock(mutex);
        releasePlay = true;
        cv.notify_all();
    }
    // Both threads have to be finished before the journal and the call count are final, and before
    // the locals they refer to go away.
    play.join();
    stop.join();
    EXPECT_EQ(AVTransportOf(*r.device)->MaxConcurrentCalls(), 1);
    const auto calls = r.journal->Calls();
    // Play, the two volume calls and Stop. Play comes first although it returned after the volume
    // calls, so the journal shows the order in which actions arrive; Stop is last although its
    // thread was started before those calls.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "r:Play");
    EXPECT_EQ(calls[3], "r:Stop");
}
