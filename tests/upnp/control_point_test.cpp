/*
 * Runs the control point against a fake UPnP system and checks its renderer list, selection,
 * change flag and listener, its device enumeration and its callback methods. The usual path is to
 * put fake devices on the finder's network, run a search, whose result is in place when the call
 * returns, and then read the list, the selection or the journal of actions the fakes received.
 * Order matters: GetRendererList clears the change flag, so a test that must leave a change
 * pending reads the list through Listed() instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_upnp.h"
#include "platform/fault_injection.h"
#include "upnp/control_point.h"

using namespace fakeupnp;
using platform::WString;

namespace {

// The UDN is what tells a device that moved from another device; the name and the URL only make up
// the display name. The pointers refer to string literals, so copies of this struct can be kept
// freely.
struct KnownDevice {
    const char16_t* name;
    const char16_t* url;
    const char16_t* udn;  // the same device keeps its UDN when it moves or is renamed
};

const KnownDevice A{u"Living Room", u"http://192.168.1.20:49152/desc", u"uuid:a"};
const KnownDevice A2{u"Living Room", u"http://192.168.1.20:49152/other", u"uuid:a2"};  // another device, same display name
const KnownDevice AMoved{u"Living Room", u"http://192.168.1.20:49153/desc", u"uuid:a"};
const KnownDevice ARenamed{u"Lounge", u"http://192.168.1.20:49152/desc", u"uuid:a"};
const KnownDevice B{u"Kitchen", u"http://192.168.1.30/", u"uuid:b"};
const KnownDevice C{u"Den", u"http://192.168.1.40:8080", u"uuid:c"};

WString DisplayName(const KnownDevice& device) {
    WString url = device.url;
    WString hostPort = url.size() > 7 ? url.substr(7) : WString();
    hostPort = hostPort.substr(0, hostPort.find(u'/'));
    return WString(device.name) + u"(" + hostPort + u")";
}

std::vector<WString> Names(const RendererList& list) {
    std::vector<WString> names;
    for (const RendererPtr& r : list) {
        names.push_back(r->GetDisplayName());
    }
    return names;
}

// Narrow strings let a failed comparison print readable text instead of UTF-16 code units.
std::vector<std::string> Narrowed(const std::vector<WString>& names) {
    std::vector<std::string> out;
    for (const WString& n : names) {
        out.push_back(platform::Narrow(n));
    }
    return out;
}

class ControlPointTest : public ::testing::Test {
protected:
    // Two of the table tests also call this by hand for each case, which replaces the control
    // point with a fresh one that has no list, selection or listener. The fake system and the
    // journal are fixture members and carry over from case to case.
    void SetUp() override {
        m_cp = std::make_unique<CUpnpControlPoint>();
        ASSERT_TRUE(m_cp->Init());
    }

    // Every call builds new device objects, even for the same KnownDevice, as a real search would.
    // Two searches therefore never share a device object, and only the UDN and the names tie the
    // results together.
    std::vector<std::shared_ptr<FakeDevice>> Network(const std::vector<KnownDevice>& listed) {
        std::vector<std::shared_ptr<FakeDevice>> devices;
        for (const KnownDevice& device : listed) {
            devices.push_back(
                MakeRendererDevice(platform::Narrow(device.name), device.name, device.url, m_journal));
            devices.back()->m_udn = Property::Of(device.udn);
        }
        return devices;
    }

    // Passes the device type and manufacturer filter that the control point holds after Init, so
    // the tests search with its own defaults.
    void Search() { m_cp->FindRenderers(m_cp->m_strDeviceType.c_str(), m_cp->m_strManufacturer.c_str()); }

    // Copies the list under the lock without touching the change flag, so a pending change stays
    // pending. The copy also keeps its renderers alive after a later search drops them.
    RendererList Listed() {
        platform::CriticalSectionLock lock(m_cp->m_lock);
        return m_cp->m_renderers;
    }
    RendererPtr Selected() {
        platform::CriticalSectionLock lock(m_cp->m_lock);
        return m_cp->m_pSelected;
    }

    // The declaration order matters. Members are destroyed in reverse, so the control point goes
    // first, while the journal and the installed fake system still exist, and the scope that
    // installed the fake ends before the fake itself does.
    FakeUpnpSystem m_upnp;
    ScopedUpnpSystem m_scopedUpnp{m_upnp};
    std::shared_ptr<ActionJournal> m_journal = std::make_shared<ActionJournal>();
    std::unique_ptr<CUpnpControlPoint> m_cp;
};

}  // namespace

TEST(ControlPointInit, CreatesBothEventsAndTheFinder) {
    struct Case {
        const char* name;
        platform::Fault fault;
        // Which CreateEvent call fails: 0 lets all succeed, 1 fails the first and 2 the second.
        // The cases thereby fix the order in which Init creates its two events.
        int faultCount;
        platform::HRESULT createResult;
        bool nullFinder;
        bool result;
    };
    const Case cases[] = {
        {"everything there", platform::Fault::CreateEvent, 0, platform::S_OK, false, true},
        {"discovery stop event", platform::Fault::CreateEvent, 1, platform::S_OK, false, false},
        {"supervisor stop event", platform::Fault::CreateEvent, 2, platform::S_OK, false, false},
        {"finder creation fails", platform::Fault::CreateEvent, 0, platform::E_OUTOFMEMORY, false, false},
        {"finder creation gives nothing", platform::Fault::CreateEvent, 0, platform::S_OK, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpnpSystem upnp;
        upnp.m_createResult = c.createResult;
        upnp.m_bNullFinder = c.nullFinder;
        // Installed before the control point is built, so that Init reaches this fake and the
        // control point is destroyed before the fake is taken away.
        ScopedUpnpSystem scoped(upnp);
        CUpnpControlPoint cp;
        {
            // The fault covers Init alone and ends with this block.
            platform::ScopedFault fault(c.fault, c.faultCount);
            EXPECT_EQ(cp.Init(), c.result);
        }
        EXPECT_EQ(cp.m_strDeviceType, u"urn:schemas-upnp-org:device:MediaRenderer:1");
        EXPECT_EQ(cp.m_strManufacturer, u"");
        // A finder is held exactly when Init succeeded, so a failed event must not leave one
        // behind. A finder creation that reports success but yields null counts as a failure too.
        EXPECT_EQ(cp.m_pDeviceFinder != nullptr, c.result);
        // Init only prepares: no discovery or supervisor thread may be running after it, whether
        // it succeeded or not.
        EXPECT_EQ(cp.m_hDiscoveryThread, nullptr);
        EXPECT_TRUE(cp.Supervisors().empty());
        EXPECT_FALSE(cp.m_bSupervising);
    }
}

TEST_F(ControlPointTest, SearchAsksForMediaRenderersWithNoFlags) {
    m_upnp.m_pFinder->SetNetwork(Network({A, B}));
    Search();
    const auto searches = m_upnp.m_pFinder->Searches();
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].deviceType, u"urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(searches[0].flags, 0u);
    bool changed = false;
    EXPECT_EQ(Narrowed(Names(m_cp->GetRendererList(changed))),
              (std::vector<std::string>{"Living Room(192.168.1.20:49152)", "Kitchen(192.168.1.30)"}));
    EXPECT_TRUE(changed);
    m_cp->GetRendererList(changed);
    EXPECT_FALSE(changed) << "the change is reported once";
}

// Each case runs two searches and checks how the second is merged into the first. The old list
// stays, with the same objects and order, when the UI has taken the last change and the set of
// display names is the same; otherwise the new result replaces it. A failed search leaves
// everything alone, whereas a failed enumeration counts as finding nothing.
TEST_F(ControlPointTest, MergeCases) {
    enum class Fault { None, Search, Enumeration };
    struct Case {
        const char* name;
        std::vector<KnownDevice> before;
        const KnownDevice* select;  // selected after the first search; null: none
        // When false, the first change is still pending at the second search. Even the same names
        // in another order then replace the list: {A, B} becomes {B, A} and is reported as
        // changed.
        bool fetchFirstChange;
        std::vector<KnownDevice> after;
        Fault fault;
        std::vector<KnownDevice> expected;
        bool changed;      // what GetRendererList reports after the second search
        bool sameObjects;  // the listed objects are those of the first search
        const KnownDevice* selected;
        bool sameSelected;  // the selected object is that of the first search (found again, same name)
    };
    // Sets of names are compared, not counts. In "duplicates count once" the list A, A2, B has two
    // names, and so does the new result B, A; nothing has changed and A2 stays listed. A selection
    // the user made is not passed on: when A goes, nothing is selected although B remains. A
    // device that moved or was renamed keeps the selection through its UDN, but as a new object.
    const Case cases[] = {
        {"same set in another order", {A, B}, &A, true, {B, A}, Fault::None, {A, B}, false, true, &A, true},
        {"selected one gone", {A, B}, &A, true, {B}, Fault::None, {B}, true, false, nullptr, false},
        {"other one gone", {A, B}, &A, true, {A}, Fault::None, {A}, true, false, &A, true},
        {"one new", {A, B}, &A, true, {A, B, C}, Fault::None, {A, B, C}, true, false, &A, true},
        {"selected one moved to another port",
         {A, B},
         &A,
         true,
         {AMoved, B},
         Fault::None,
         {AMoved, B},
         true,
         false,
         &AMoved,
         false},
        {"selected one renamed",
         {A, B},
         &A,
         true,
         {ARenamed, B},
         Fault::None,
         {ARenamed, B},
         true,
         false,
         &ARenamed,
         false},
        {"change not fetched", {A, B}, &A, false, {B, A}, Fault::None, {B, A}, true, false, &A, true},
        {"failed search keeps the list", {A, B}, &A, true, {}, Fault::Search, {A, B}, false, true, &A, true},
        {"failed enumeration empties it",
         {A, B},
         &A,
         true,
         {A, B},
         Fault::Enumeration,
         {},
         true,
         false,
         nullptr,
         false},
        {"renderers all gone", {A, B}, &B, true, {}, Fault::None, {}, true, false, nullptr, false},
        {"duplicates count once",
         {A, A2, B},
         &A,
         true,
         {B, A},
         Fault::None,
         {A, A2, B},
         false,
         true,
         &A,
         true},
        {"duplicate added", {A, B}, &A, true, {A, B, A2}, Fault::None, {A, B}, false, true, &A, true},
        {"nothing before, nothing now", {}, nullptr, true, {}, Fault::None, {}, false, true, nullptr, true},
        // Nothing picked: the first renderer found is current, and when it goes, the first then.
        {"no selection", {A}, nullptr, true, {C}, Fault::None, {C}, true, false, &C, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto& finder = *m_upnp.m_pFinder;
        // The fake system outlives each case's control point, so a failure set by an earlier case
        // is cleared before the first search.
        finder.SetSearchResult(platform::S_OK);
        finder.SetFailEnumeration(false);
        finder.SetNetwork(Network(c.before));
        Search();
        if (c.select != nullptr) {
            const RendererList listed = Listed();
            const auto it = std::find_if(listed.begin(), listed.end(), [&](const RendererPtr& r) {
                return r->GetDisplayName() == DisplayName(*c.select);
            });
            ASSERT_NE(it, listed.end());
            // Only a pick made through SelectRenderer counts as the user's choice. Without it the
            // first renderer found is current by default, and that default moves on when it
            // disappears, as from A to C in the last case.
            ASSERT_TRUE(m_cp->SelectRenderer(*it));
        }
        bool changed = false;
        if (c.fetchFirstChange) {
            m_cp->GetRendererList(changed);
        }
        // These copies hold the old objects until the checks are done. An old renderer cannot be
        // freed and its address reused, so the pointer comparisons below really tell old objects
        // from new ones.
        const RendererList first = Listed();
        const RendererPtr firstSelected = Selected();

        // Weak references show later whether anything still holds a device from the second search.
        // The inner block moves the only strong references of the test into the finder.
        std::vector<std::weak_ptr<FakeDevice>> newDevices;
        {
            auto network = Network(c.after);
            for (const auto& d : network) {
                newDevices.push_back(d);
            }
            finder.SetNetwork(std::move(network));
        }
        finder.SetSearchResult(c.fault == Fault::Search ? platform::UPNP_E_NETWORK : platform::S_OK);
        finder.SetFailEnumeration(c.fault == Fault::Enumeration);
        Search();
        // Makes the finder let go of its devices, so that from here on only renderers in the
        // control point can keep them alive.
        finder.SetNetwork({});

        const RendererList now = m_cp->GetRendererList(changed);
        std::vector<WString> expected;
        for (const KnownDevice& device : c.expected) {
            expected.push_back(DisplayName(device));
        }
        EXPECT_EQ(Narrowed(Names(now)), Narrowed(expected));
        EXPECT_EQ(changed, c.changed);
        // Comparing the lists compares the shared pointers element by element: equal names in new
        // objects do not count as the same.
        EXPECT_EQ(now == first, c.sameObjects);
        const RendererPtr selected = Selected();
        if (c.selected == nullptr) {
            EXPECT_EQ(selected, nullptr);
        } else {
            ASSERT_NE(selected, nullptr);
            EXPECT_EQ(selected->GetDisplayName(), DisplayName(*c.selected));
            // The selected object can survive even when the list is rebuilt. In "one new" the list
            // becomes A, B, C with new entries, yet the selection is still the object picked after
            // the first search.
            EXPECT_EQ(selected == firstSelected, c.sameSelected);
            EXPECT_NE(std::find(now.begin(), now.end(), selected), now.end()) << "the selection is listed";
        }
        const bool anyNewHeld =
            std::any_of(newDevices.begin(), newDevices.end(), [](const auto& w) { return !w.expired(); });
        // With the list kept, new devices are held only if the search worked and found something,
        // since the listed renderers switch over to them. With the list rebuilt, they are held by
        // its new entries, and an empty list, as after a failed enumeration, must hold none.
        if (c.sameObjects) {
            EXPECT_EQ(anyNewHeld, c.fault == Fault::None && !c.after.empty())
                << "the renderers of an unchanged search are dropped, the listed ones take their devices";
        } else {
            EXPECT_EQ(anyNewHeld, !c.expected.empty());
        }
        m_cp.reset();
    }
}

// The list listener hears of a search whose list the UI has not taken yet, and of nothing else;
// once removed it hears nothing.
TEST_F(ControlPointTest, ListListenerIsToldOfEachSearchThatChangedTheList) {
    // The count rises when a search ends with a change the UI has not fetched, even if that search
    // found nothing new. The second step finds A and B again but the first change is still
    // pending, so the count goes to 2; after the UI takes the list, the third step leaves it at 2.
    struct Step {
        const char* what;
        std::vector<KnownDevice> network;
        bool uiTakesTheList;  // GetRendererList after the search
        int calls;            // calls so far
    };
    const std::vector<Step> steps = {
        {"first renderers", {A, B}, false, 1},
        {"same again, not taken yet", {A, B}, true, 2},
        {"same again, taken", {A, B}, false, 2},
        {"one gone", {B}, true, 3},
        {"empty", {}, false, 4},
    };
    int calls = 0;
    // The lambda refers to a local variable, while the control point belongs to the fixture and
    // lives longer. The listener is therefore removed before the test ends.
    m_cp->SetListChangedListener([&calls] { ++calls; });
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        m_upnp.m_pFinder->SetNetwork(Network(step.network));
        Search();
        if (step.uiTakesTheList) {
            bool changed = false;
            m_cp->GetRendererList(changed);
        }
        EXPECT_EQ(calls, step.calls);
    }
    m_cp->SetListChangedListener(nullptr);
    // C would change the empty list and so would have been announced; a count still at 4 shows
    // that the removal took effect.
    m_upnp.m_pFinder->SetNetwork(Network({C}));
    Search();
    EXPECT_EQ(calls, 4) << "a removed listener is not called";
}

TEST_F(ControlPointTest, ReplacedRendererStaysValidWhileHeldAndIsReleasedAfter) {
    m_upnp.m_pFinder->SetNetwork(Network({A, B}));
    Search();
    bool changed = false;
    RendererList held = m_cp->GetRendererList(changed);
    // A weak reference sees when the renderer is destroyed without keeping it alive itself.
    std::weak_ptr<CMediaRenderer> watch = held[0];
    m_upnp.m_pFinder->SetNetwork(Network({B}));
    Search();
    // The finder gives up its devices as well, so the renderer in the held list has to keep its
    // own device for the Play below to work.
    m_upnp.m_pFinder->SetNetwork({});
    EXPECT_EQ(Listed().size(), 1u);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(held[0]->GetDisplayName(), u"Living Room(192.168.1.20:49152)");
    EXPECT_TRUE(held[0]->Play()) << "a held renderer still reaches its device";
    held.clear();
    m_cp->WaitForPendingStops();  // the Stop to the renderer that left holds it until it is sent
    EXPECT_TRUE(watch.expired());
}

// A renderer that restarted on another control port keeps its presentation page and so its name:
// the search finds it under the same display name at new endpoints. The list, its order and the
// selection stay as they are (the dialog sees no change), and the next action, from the supervisor
// or from a list copy the dialog holds, goes to where the renderer now is.
TEST_F(ControlPointTest, RendererFoundAgainAtNewEndpointsIsReachedThere) {
    // The label tells in the journal which device object received an action, while the UDN stays
    // that of the known device. An "old" and a "new" label can so stand for one renderer before
    // and after its restart.
    auto device = [&](const char* label, const KnownDevice& known) {
        auto made = MakeRendererDevice(label, known.name, known.url, m_journal);
        made->m_udn = Property::Of(known.udn);
        return made;
    };
    // The list order is B, A, A2, so held[1] and held[2] show the same name and differ only by
    // UDN. The second search answers in another order, which must not show in the list.
    m_upnp.m_pFinder->SetNetwork({device("b", B), device("a-old", A), device("a2-old", A2)});
    Search();
    bool changed = false;
    const RendererList held = m_cp->GetRendererList(changed);
    ASSERT_EQ(held.size(), 3u);
    ASSERT_TRUE(m_cp->SelectRenderer(held[1]));

    m_upnp.m_pFinder->SetNetwork({device("a-new", A), device("b-new", B), device("a2-new", A2)});
    Search();
    m_upnp.m_pFinder->SetNetwork({});
    EXPECT_EQ(m_cp->GetRendererList(changed), held) << "same objects in the same order";
    EXPECT_FALSE(changed);
    ASSERT_EQ(Selected(), held[1]);

    m_cp->WaitForPendingStops();  // the first found, current until the pick, heard Stop
    // Clearing comes after the wait, since a Stop still on its way could otherwise land among the
    // calls checked below.
    m_journal->Clear();
    // The selection and held[1] are one object, so Stop and GetVolume both have to arrive at
    // "a-new". No call may reach an "old" label, even through the list copy taken before the
    // second search.
    EXPECT_TRUE(Selected()->Stop());
    uint32_t volume = 0;
    EXPECT_TRUE(held[1]->GetVolume(volume));
    EXPECT_TRUE(held[2]->Play());
    EXPECT_TRUE(held[0]->Play());
    EXPECT_EQ(m_journal->Calls(),
              (std::vector<std::string>{"a-new:Stop", "a-new:GetVolume", "a2-new:Play", "b-new:Play"}))
        << "two renderers under one name pair up by UDN";
}

// The metadata form a renderer was found to take (here: only the empty one) goes with it when a
// search rebuilds the list, paired by UDN as the renderers are: to its new entry when it moved or
// was renamed, and never to another unit that shows the same name, whichever answers first.
TEST_F(ControlPointTest, TheMetadataFormThatWorkedFollowsTheRendererByUdn) {
    struct Unit {
        const char* label;
        const KnownDevice* known;
    };
    struct Case {
        const char* name;
        std::vector<Unit> before;
        const char* learns;  // the unit of `before` that refuses DIDL-Lite and takes the empty form
        std::vector<Unit> after;
        std::vector<std::string> firstForms;  // "label:E" (empty form first) or "label:D", sorted
    };
    // The unit C in the last two cases adds a display name. Without it the set of names would be
    // unchanged and the old list would be kept, so nothing would be rebuilt. The answers come in
    // reverse order, so pairing by name and position would hand the learned form to the wrong
    // unit.
    const Case cases[] = {
        {"moved to another port", {{"a", &A}, {"b", &B}}, "a", {{"a-new", &AMoved}, {"b-new", &B}},
         {"a-new:E", "b-new:D"}},
        {"renamed", {{"a", &A}}, "a", {{"a-new", &ARenamed}}, {"a-new:E"}},
        {"same name, the first unit learned, answers reversed",
         {{"a", &A}, {"a2", &A2}},
         "a",
         {{"a2-new", &A2}, {"a-new", &A}, {"c-new", &C}},
         {"a-new:E", "a2-new:D", "c-new:D"}},
        {"same name, the second unit learned, answers reversed",
         {{"a", &A}, {"a2", &A2}},
         "a2",
         {{"a2-new", &A2}, {"a-new", &A}, {"c-new", &C}},
         {"a-new:D", "a2-new:E", "c-new:D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto network = [&](const std::vector<Unit>& units) {
            std::vector<std::shared_ptr<FakeDevice>> devices;
            for (const Unit& unit : units) {
                devices.push_back(MakeRendererDevice(unit.label, unit.known->name, unit.known->url, m_journal));
                devices.back()->m_udn = Property::Of(unit.known->udn);
            }
            return devices;
        };
        const auto first = network(c.before);
        for (const auto& device : first) {
            if (device->m_label == c.learns) {
                // The third argument of SetAVTransportURI is the metadata. This unit answers fault
                // 716 to any text there and accepts an empty string, so the call succeeds only
                // once the renderer falls back to the empty form.
                AVTransportOf(*device)->SetResponder(
                    [](const WString&, const std::vector<platform::VARIANT>& args) {
                        return std::optional<platform::HRESULT>(
                            args[2].bstrVal.empty() ? platform::S_OK : platform::UpnpFaultResult(716));
                    });
            }
        }
        m_upnp.m_pFinder->SetNetwork(first);
        Search();
        for (const RendererPtr& r : Listed()) {
            // This round does the teaching: the unit with the responder must end on the empty
            // form, and the others succeed with the first form they are sent.
            ASSERT_TRUE(r->SetAVTransportURI(u"http://x/"));
        }
        // The new devices have no responder, so the form each is sent first comes from what was
        // remembered and not from a refusal.
        m_upnp.m_pFinder->SetNetwork(network(c.after));
        Search();
        m_upnp.m_pFinder->SetNetwork({});

        // Drops the teaching calls; otherwise their forms would be counted as well.
        m_journal->Clear();
        for (const RendererPtr& r : Listed()) {
            ASSERT_TRUE(r->SetAVTransportURI(u"http://x/"));
        }
        std::vector<std::string> forms;
        for (const ActionRecord& record : m_journal->All()) {
            forms.push_back(record.device + (record.args.at(2).bstrVal.empty() ? ":E" : ":D"));
        }
        // Sorting removes the list order from the comparison. A hyphen sorts before a digit, so
        // "a-new" comes before "a2-new" in the expected lists.
        std::sort(forms.begin(), forms.end());
        EXPECT_EQ(forms, c.firstForms);
        m_cp.reset();
    }
}

// A device without a presentation URL (many renderers have no web page) is shown and admitted by
// the address it answered from and the port of its description; one with a URL keeps its text.
TEST_F(ControlPointTest, EnumerationListsOnlyUsableRenderersInOrder) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> change;
        bool listed;
        const char16_t* shown = nullptr;     // display name, when it matters
        const char16_t* admitted = nullptr;  // GetNetworkAddress, when it matters
    };
    // Builds a change that removes the presentation URL and sets what may stand in for it; a null
    // argument leaves that property of the fake as it was. The returned lambda captures by value
    // because it runs after this call has ended.
    const auto noUrl = [](const char16_t* answeredFrom, const char16_t* location) {
        return [=](FakeDevice& d) {
            d.m_presentationURL = Property::Absent();
            if (answeredFrom != nullptr) {
                d.m_networkAddress = Property::Of(answeredFrom);
            }
            if (location != nullptr) {
                d.m_descriptionURL = Property::Of(location);
            }
        };
    };
    const Case cases[] = {
        {"complete", [](FakeDevice&) {}, true, u"Probe(10.0.0.2)", u"10.0.0.2"},
        {"no manufacturer", [](FakeDevice& d) { d.m_manufacturer = Property::Absent(); }, false},
        {"manufacturer unreadable", [](FakeDevice& d) { d.m_manufacturer = Property::Failing(); }, false},
        {"empty manufacturer", [](FakeDevice& d) { d.m_manufacturer = Property::Of(u""); }, true},
        {"no presentation URL, nothing to stand in", noUrl(nullptr, nullptr), false},
        {"no presentation URL", noUrl(u"10.0.0.9", u"http://10.0.0.9:49494/desc.xml"), true,
         u"Probe(10.0.0.9:49494)", u"10.0.0.9"},
        {"no presentation URL, location on port 80", noUrl(u"10.0.0.9", u"http://10.0.0.9/d.xml"), true,
         u"Probe(10.0.0.9)", u"10.0.0.9"},
        {"no presentation URL, location elsewhere", noUrl(u"10.0.0.9", u"http://10.1.1.1:8000/d.xml"), true,
         u"Probe(10.0.0.9:8000)", u"10.0.0.9"},
        {"no presentation URL, answering address unknown", noUrl(nullptr, u"http://10.0.0.7:1234/x"), true,
         u"Probe(10.0.0.7:1234)", u"10.0.0.7"},
        {"presentation URL unreadable", [](FakeDevice& d) { d.m_presentationURL = Property::Failing(); },
         false},
        {"empty presentation URL", [](FakeDevice& d) { d.m_presentationURL = Property::Of(u""); }, true},
        {"presentation URL kept though answered from elsewhere",
         [](FakeDevice& d) {
             d.m_networkAddress = Property::Of(u"10.0.0.9");
             d.m_descriptionURL = Property::Of(u"http://10.0.0.9:49494/desc.xml");
         },
         true, u"Probe(10.0.0.2)", u"10.0.0.9"},
        {"no RenderingControl", [](FakeDevice& d) { d.m_services.erase(kRenderingControlId); }, false},
        {"no AVTransport", [](FakeDevice& d) { d.m_services.erase(kAVTransportId); }, false},
        {"name unreadable", [](FakeDevice& d) { d.m_friendlyName = Property::Failing(); }, false},
        {"services unreadable", [](FakeDevice& d) { d.m_servicesResult = platform::E_FAIL; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = MakeRendererDevice("a", u"First", u"http://10.0.0.1/", m_journal);
        auto device = MakeRendererDevice("x", u"Probe", u"http://10.0.0.2/", m_journal);
        auto after = MakeRendererDevice("b", u"Last", u"http://10.0.0.3/", m_journal);
        c.change(*device);
        std::weak_ptr<FakeDevice> watch = device;
        // The probe stands between two good devices, followed by a null entry, so skipping either
        // must not end the enumeration. Moving the probe in leaves the test with only the weak
        // reference.
        FakeDevices devices({before, std::move(device), nullptr, after}, false);
        RendererList list = m_cp->EnumerateDevices(&devices, u"");
        std::vector<std::string> expected{"First(10.0.0.1)"};
        if (c.listed) {
            // The expected name is taken from the list itself, so the full comparison below checks
            // only place and count here. The prefix and, where given, the shown text check the
            // name.
            expected.push_back(platform::Narrow(list[1]->GetDisplayName()));
            EXPECT_EQ(list[1]->GetDisplayName().substr(0, 5), u"Probe");
            if (c.shown != nullptr) {
                EXPECT_EQ(platform::Narrow(list[1]->GetDisplayName()), platform::Narrow(c.shown));
                EXPECT_EQ(platform::Narrow(list[1]->GetNetworkAddress()), platform::Narrow(c.admitted));
            }
        }
        expected.push_back("Last(10.0.0.3)");
        EXPECT_EQ(Narrowed(Names(list)), expected);
        // The list and the collection both give up their references first, so whatever still held
        // the probe after this would be a leak in the enumeration.
        list.clear();
        devices = FakeDevices({}, false);
        EXPECT_TRUE(watch.expired()) << "a skipped device is released";
    }
}

// A null or empty filter accepts every manufacturer. Any other filter must equal the whole text,
// case included: "Acme" rejects "acme", "Acme Inc" and an empty manufacturer.
TEST_F(ControlPointTest, ManufacturerFilterMatchesExactly) {
    struct Case {
        const char16_t* filter;
        const char16_t* maker;
        bool listed;
    };
    const Case cases[] = {
        {nullptr, u"Acme", true},  {u"", u"Acme", true},          {u"Acme", u"Acme", true},
        {u"Acme", u"acme", false}, {u"Acme", u"Acme Inc", false}, {u"Acme", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Narrow(c.filter ? c.filter : u"(null)") + " / " + platform::Narrow(c.maker));
        auto device = MakeRendererDevice("x", u"Probe", u"http://10.0.0.2/", m_journal);
        device->m_manufacturer = Property::Of(c.maker);
        FakeDevices devices({device}, false);
        EXPECT_EQ(m_cp->EnumerateDevices(&devices, c.filter).size(), c.listed ? 1u : 0u);
    }
}

// A renderer that is itself in the list is selected directly. One that is not is looked up by
// display name, and the listed renderer is selected in its place; if no name matches, or the
// pointer is null, the call returns false and the selection stays.
TEST_F(ControlPointTest, SelectRendererTakesTheFirstListedOfThatName) {
    m_upnp.m_pFinder->SetNetwork(Network({B, A, A2}));
    Search();
    const RendererList listed = Listed();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(m_cp->SelectRenderer(listed[2]));
    EXPECT_EQ(Selected(), listed[2]) << "the listed renderer itself, not the first of its name";

    // A renderer from an older list, or one never listed, selects by name or not at all.
    auto journal = std::make_shared<ActionJournal>();
    auto stranger = std::make_shared<CMediaRenderer>(
        MakeRendererDevice("c", u"Den", u"http://192.168.1.40:8080", journal), u"http://192.168.1.40:8080");
    ASSERT_TRUE(stranger->Open());
    EXPECT_FALSE(m_cp->SelectRenderer(stranger));
    EXPECT_EQ(Selected(), listed[2]) << "an unknown name leaves the selection";
    EXPECT_FALSE(m_cp->SelectRenderer(nullptr));
    EXPECT_EQ(Selected(), listed[2]);
    auto lookalike = std::make_shared<CMediaRenderer>(
        MakeRendererDevice("k", u"Kitchen", u"http://192.168.1.30/x", journal), u"http://192.168.1.30/x");
    ASSERT_TRUE(lookalike->Open());
    EXPECT_TRUE(m_cp->SelectRenderer(lookalike));
    EXPECT_EQ(Selected(), listed[0]);
}

TEST_F(ControlPointTest, LocalAddressIsKept) {
    m_cp->SetLocalAddress(u"192.168.1.20");
    EXPECT_EQ(m_cp->m_strLocalAddress, u"192.168.1.20");
    m_cp->SetLocalAddress(u"");
    EXPECT_EQ(m_cp->m_strLocalAddress, u"");
}

TEST(ControlPointCallback, QueryInterfaceAndReferenceCount) {
    struct Case {
        platform::IID iid;
        platform::HRESULT result;
    };
    const Case cases[] = {
        {platform::IID::IUnknown, platform::S_OK},
        {platform::IID::IUPnPDeviceFinderCallback, platform::S_OK},
        {platform::IID::Other, platform::E_NOINTERFACE},
    };
    CUpnpControlPoint cp;
    for (const Case& c : cases) {
        // Starts out non-null so that the refused interface can be seen to set it to null.
        void* out = &cp;
        EXPECT_EQ(cp.QueryInterface(c.iid, &out), c.result);
        if (c.result == platform::S_OK) {
            // The pointer handed out must be that of the callback interface within the object,
            // hence the cast before comparing.
            EXPECT_EQ(out, static_cast<platform::IUPnPDeviceFinderCallback*>(&cp));
            EXPECT_EQ(cp.m_refCount.load(), 1);
            // With this the count is 2, so the Release below ends at 1. A Release down to zero
            // would delete the object, which lives on the stack here.
            cp.AddRef();
            EXPECT_EQ(cp.Release(), 1u);
            // Gives back the reference from QueryInterface by hand, for the same reason, and lets
            // the next case start from zero.
            cp.m_refCount = 0;
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(cp.m_refCount.load(), 0);
        }
    }
    EXPECT_EQ(cp.QueryInterface(platform::IID::IUnknown, nullptr), platform::E_POINTER);
    EXPECT_EQ(cp.SearchComplete(7), platform::S_OK);
}

// The count starts at zero, so an object made with new belongs to nobody until the first AddRef.
// The Release that brings it back to zero deletes it, and the derived destructor reports that
// through the flag.
TEST(ControlPointCallback, LastReleaseDestroysTheObject) {
    struct Watched : CUpnpControlPoint {
        explicit Watched(bool* destroyed) : m_pDestroyed(destroyed) {}
        ~Watched() override { *m_pDestroyed = true; }
        bool* m_pDestroyed;
    };
    bool destroyed = false;
    auto* cp = new Watched(&destroyed);
    EXPECT_EQ(cp->AddRef(), 1u);
    EXPECT_EQ(cp->AddRef(), 2u);
    EXPECT_EQ(cp->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(cp->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

// Both properties must be read before anything is printed. If either fails, its own error code is
// returned, E_OUTOFMEMORY as well as E_FAIL, and no partial line appears.
TEST(ControlPointCallback, DeviceLinesGoToStandardOutput) {
    struct Case {
        const char* name;
        Property udn;
        Property friendlyName;
        platform::HRESULT result;
        std::string printed;
    };
    const Case cases[] = {
        {"both read", Property::Of(u"uuid:1234"), Property::Of(u"Living Room \u266b"), platform::S_OK,
         "Device Added: udn: uuid:1234, name: Living Room \u266b\n"},
        {"udn unreadable", Property::Failing(), Property::Of(u"n"), platform::E_FAIL, ""},
        {"name unreadable", Property::Of(u"uuid:1"), Property{std::nullopt, platform::E_OUTOFMEMORY},
         platform::E_OUTOFMEMORY, ""},
    };
    CUpnpControlPoint cp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<FakeDevice>("d");
        device->m_udn = c.udn;
        device->m_friendlyName = c.friendlyName;
        testing::internal::CaptureStdout();
        const platform::HRESULT hr = cp.DeviceAdded(1, device);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(hr, c.result);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(cp.DeviceRemoved(1, u"uuid:1234"), platform::S_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Device Removed: udn: uuid:1234");
}
