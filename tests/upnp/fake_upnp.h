// An in-process, scriptable UPnP service for the control point's tests.
//
// FakeUpnpSystem hands out one FakeDeviceFinder. The finder answers each search with the devices
// of its current "network" (SetNetwork), or fails as scripted. Each FakeDevice has scripted
// properties (absent, present, or a failing read) and services; each FakeService records every
// InvokeAction (device label, action, in-arguments, clock time) into a journal shared by the test,
// and answers with scripted results and out-arguments. GetTransportInfo is an action it has only once
// the test scripts it (a result, out-arguments or a responder); until then it is refused as not
// being in the service, unrecorded.
//
// Threads: script before the code under test runs or under the objects' own mutexes (SetNetwork,
// SetResult, SetOutArgs); every interface call may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/upnp.h"

namespace fakeupnp {

using platform::HRESULT;
using platform::WString;

struct ActionRecord {
    std::string device;  // label of the device whose service was called
    WString action;
    std::vector<platform::VARIANT> args;  // the in-arguments as the service received them
    platform::VARTYPE argsType = 0;       // vt of the in-arguments VARIANT
    std::uint64_t tick = 0;               // platform::GetTickCount64() at the call
};

class ActionJournal {
public:
    void Add(ActionRecord record);
    std::vector<ActionRecord> All();
    // "device:action" for each record, in order.
    std::vector<std::string> Calls();
    std::size_t Size();
    void Clear();

private:
    std::mutex m_mutex;
    std::vector<ActionRecord> m_records;
};

class FakeService final : public platform::IUPnPService {
public:
    FakeService(std::string device, WString serviceType, std::shared_ptr<ActionJournal> journal);

    HRESULT InvokeAction(const WString& actionName, const platform::VARIANT& inArgs,
                         platform::VARIANT* outArgs, platform::VARIANT* retVal) override;
    HRESULT get_ServiceTypeIdentifier(WString* out) override;

    // Result of `action` (S_OK unless set).
    void SetResult(const WString& action, HRESULT hr);
    // The out-arguments VARIANT a successful `action` returns (an empty array unless set).
    void SetOutArgs(const WString& action, platform::VARIANT outArgs);
    // Called inside every InvokeAction, after recording, without any lock of this object held.
    void SetHook(std::function<void(const WString& action)> hook);
    // Decides the result of a call from its in-arguments (a renderer that takes one form of an
    // argument and refuses another); nullopt leaves it to SetResult.
    using Responder = std::function<std::optional<HRESULT>(const WString& action,
                                                           const std::vector<platform::VARIANT>& args)>;
    void SetResponder(Responder responder);

    // Most calls that were inside InvokeAction at the same time.
    int MaxConcurrentCalls() const { return m_maxInFlight.load(); }

private:
    std::string m_device;
    WString m_serviceType;
    std::shared_ptr<ActionJournal> m_journal;
    std::mutex m_mutex;
    std::map<WString, HRESULT> m_results;
    std::map<WString, platform::VARIANT> m_outArgs;
    std::function<void(const WString&)> m_hook;
    Responder m_responder;
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_maxInFlight{0};
};

// A property a device reports: absent (nullopt), present, or a read that fails.
struct Property {
    std::optional<WString> value;
    HRESULT readResult = platform::S_OK;

    static Property Absent() { return {}; }
    static Property Of(WString v) { return {std::move(v), platform::S_OK}; }
    static Property Failing() { return {std::nullopt, platform::E_FAIL}; }
};

class FakeDevice final : public platform::IUPnPDevice {
public:
    explicit FakeDevice(std::string label) : m_label(std::move(label)) {}

    HRESULT get_FriendlyName(std::optional<WString>* out) override { return Read(m_friendlyName, out); }
    HRESULT get_ManufacturerName(std::optional<WString>* out) override { return Read(m_manufacturer, out); }
    HRESULT get_PresentationURL(std::optional<WString>* out) override { return Read(m_presentationURL, out); }
    HRESULT get_UniqueDeviceName(std::optional<WString>* out) override { return Read(m_udn, out); }
    HRESULT get_Services(std::shared_ptr<platform::IUPnPServices>* out) override;
    HRESULT get_NetworkAddress(std::optional<WString>* out) override { return Read(m_networkAddress, out); }
    HRESULT get_DescriptionURL(std::optional<WString>* out) override { return Read(m_descriptionURL, out); }
    HRESULT get_LocalAddress(std::optional<WString>* out) override;
    // The local address the device reports from now on (absent: no route); any thread.
    void SetLocalAddress(Property local);

    std::string m_label;
    Property m_friendlyName;
    Property m_manufacturer;
    Property m_presentationURL;
    Property m_udn;
    Property m_networkAddress = {std::nullopt, platform::E_NOTIMPL};  // the service cannot tell
    Property m_descriptionURL = {std::nullopt, platform::E_NOTIMPL};
    HRESULT m_servicesResult = platform::S_OK;
    std::map<WString, std::shared_ptr<FakeService>> m_services;  // by serviceId

private:
    static HRESULT Read(const Property& property, std::optional<WString>* out);

    std::mutex m_localMutex;
    Property m_localAddress = {std::nullopt, platform::E_NOTIMPL};
};

constexpr char16_t kAVTransportId[] = u"urn:upnp-org:serviceId:AVTransport";
constexpr char16_t kRenderingControlId[] = u"urn:upnp-org:serviceId:RenderingControl";

// A complete renderer: manufacturer "Maker", the given name and presentation URL, both services
// recording into `journal` under the label `label`.
std::shared_ptr<FakeDevice> MakeRendererDevice(const std::string& label, const WString& friendlyName,
                                               const WString& presentationURL,
                                               const std::shared_ptr<ActionJournal>& journal);
std::shared_ptr<FakeService> AVTransportOf(const FakeDevice& device);
std::shared_ptr<FakeService> RenderingControlOf(const FakeDevice& device);

class FakeDevices final : public platform::IUPnPDevices {
public:
    FakeDevices(std::vector<std::shared_ptr<platform::IUPnPDevice>> devices, bool failNewEnum)
        : m_devices(std::move(devices)), m_bFailNewEnum(failNewEnum) {}

    HRESULT get_Count(long* count) override;
    HRESULT get__NewEnum(std::shared_ptr<platform::IEnumUPnPDevices>* out) override;

private:
    std::vector<std::shared_ptr<platform::IUPnPDevice>> m_devices;
    bool m_bFailNewEnum;
};

struct SearchRecord {
    WString deviceType;
    std::uint32_t flags;
    std::uint64_t tick;
};

class FakeDeviceFinder final : public platform::IUPnPDeviceFinder {
public:
    HRESULT FindByType(const WString& deviceType, std::uint32_t flags,
                       std::shared_ptr<platform::IUPnPDevices>* out) override;

    void SetNetwork(std::vector<std::shared_ptr<FakeDevice>> devices);
    // Result of every following search (S_OK: the network's devices).
    void SetSearchResult(HRESULT hr);
    // Following searches succeed but their collection cannot be enumerated.
    void SetFailEnumeration(bool fail);
    // Called at the start of every search, without any lock of this object held.
    void SetHook(std::function<void()> hook);
    // Searches from then on (and one whose hook is still running) fail with E_ABORT.
    void CancelSearches() override;
    bool Cancelled();

    std::vector<SearchRecord> Searches();
    std::size_t SearchCount();

private:
    std::mutex m_mutex;
    bool m_bCancelled = false;
    std::vector<std::shared_ptr<FakeDevice>> m_network;
    HRESULT m_searchResult = platform::S_OK;
    bool m_bFailEnumeration = false;
    std::function<void()> m_hook;
    std::vector<SearchRecord> m_searches;
};

class FakeUpnpSystem final : public platform::IUpnpSystem {
public:
    HRESULT CreateDeviceFinder(std::shared_ptr<platform::IUPnPDeviceFinder>* out) override;

    std::shared_ptr<FakeDeviceFinder> m_pFinder = std::make_shared<FakeDeviceFinder>();
    HRESULT m_createResult = platform::S_OK;  // a failure code: no finder
    bool m_bNullFinder = false;               // success without a finder
};

class ScopedUpnpSystem {
public:
    explicit ScopedUpnpSystem(platform::IUpnpSystem& system) { platform::SetUpnpSystem(&system); }
    ~ScopedUpnpSystem() { platform::SetUpnpSystem(nullptr); }
    ScopedUpnpSystem(const ScopedUpnpSystem&) = delete;
    ScopedUpnpSystem& operator=(const ScopedUpnpSystem&) = delete;
};

// The in-arguments of a record as text, e.g. "UI4:0 BSTR:Master UI2:70".
std::string DescribeArgs(const std::vector<platform::VARIANT>& args);

}  // namespace fakeupnp
