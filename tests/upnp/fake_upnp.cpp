/*
 * Answers the UPnP interfaces from scripted state, so that tests can decide what a network of
 * renderers reports and see what was asked of it. A search leads from the system's finder to a
 * device collection, its enumerator, a device, its services and finally an action, which ends up
 * in the shared journal. Collections and enumerators copy their lists of pointers when they are
 * made, while the devices and services behind them stay shared. Finder and service run their hooks
 * with their own mutex released, so a hook may block or call back into them.
 */
#include "fake_upnp.h"

#include <algorithm>
#include <sstream>

#include "platform/clock.h"

namespace fakeupnp {

void ActionJournal::Add(ActionRecord record) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
}

// Returns a copy, so a test can walk through it while other threads go on recording.
std::vector<ActionRecord> ActionJournal::All() {
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::vector<std::string> ActionJournal::Calls() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> calls;
    for (const ActionRecord& record : m_records) {
        calls.push_back(record.device + ":" + platform::Narrow(record.action));
    }
    return calls;
}

std::size_t ActionJournal::Size() {
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

void ActionJournal::Clear() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

FakeService::FakeService(std::string device, WString serviceType, std::shared_ptr<ActionJournal> journal)
    : m_device(std::move(device)), m_serviceType(std::move(serviceType)), m_journal(std::move(journal)) {}

// Refuses or records the call, settles the answer under the lock, runs the hook, and only then
// hands the answer out. A script changed while a call is held in the hook therefore affects later
// calls only.
HRESULT FakeService::InvokeAction(const WString& actionName, const platform::VARIANT& inArgs,
                                  platform::VARIANT* outArgs, platform::VARIANT* retVal) {
    {
        // Like the services of most renderers the tests stand for, it has no GetTransportInfo unless
        // the test gives it one.
        std::lock_guard lock(m_mutex);
        // The refusal comes before the counting and the journal, so it leaves no trace in either.
        // A hook alone does not make the action exist.
        if (actionName == u"GetTransportInfo" && !m_results.contains(actionName) &&
            !m_outArgs.contains(actionName) && !m_responder) {
            return platform::UPNP_E_INVALID_ACTION;
        }
    }
    // The count covers the time spent in the hook, so calls held there count as concurrent.
    const int inFlight = ++m_inFlight;
    int seen = m_maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: if the calls numbered 1
    // and 2 both read 0 and the second stores 2 first, the first one sees 2 and stops.
    while (inFlight > seen && !m_maxInFlight.compare_exchange_weak(seen, inFlight)) {
    }
    ActionRecord record;
    record.device = m_device;
    record.action = actionName;
    record.argsType = inArgs.vt;
    // Without an array the recorded arguments stay empty, and `argsType` still tells what was
    // passed.
    if (inArgs.parray != nullptr) {
        record.args = inArgs.parray->elements;
    }
    record.tick = platform::GetTickCount64();
    // Copied before the record is moved into the journal, because the responder needs the
    // arguments afterwards.
    const std::vector<platform::VARIANT> args = record.args;
    // Recorded before the hook runs, so a test can see in the journal that an action has begun
    // while the hook still holds it.
    m_journal->Add(std::move(record));

    std::function<void(const WString&)> hook;
    HRESULT hr = platform::S_OK;
    std::optional<platform::VARIANT> out;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
        const auto result = m_results.find(actionName);
        if (result != m_results.end()) {
            hr = result->second;
        }
        // The responder's answer overrides the one from SetResult, and nullopt keeps that one. It
        // runs with `m_mutex` held, so it must not call this service's setters or InvokeAction,
        // which would lock the same mutex again.
        if (m_responder) {
            hr = m_responder(actionName, args).value_or(hr);
        }
        const auto scripted = m_outArgs.find(actionName);
        if (scripted != m_outArgs.end()) {
            out = scripted->second;
        }
    }
    if (hook) {
        hook(actionName);
    }
    // A failed action leaves the caller's out-arguments as they were, even when some are scripted.
    if (platform::Succeeded(hr) && outArgs != nullptr) {
        if (out.has_value()) {
            *outArgs = *out;
        } else {
            // With nothing scripted, success returns an array of zero elements rather than an
            // empty VARIANT.
            outArgs->vt = platform::VT_ARRAY | platform::VT_VARIANT;
            outArgs->parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, 0);
        }
    }
    if (retVal != nullptr) {
        platform::VariantInit(retVal);
    }
    --m_inFlight;
    return hr;
}

HRESULT FakeService::get_ServiceTypeIdentifier(WString* out) {
    if (out == nullptr) {
        return platform::E_POINTER;
    }
    *out = m_serviceType;
    return platform::S_OK;
}

// Any entry, even a failure code, also makes GetTransportInfo count as present, so it is recorded
// from then on.
void FakeService::SetResult(const WString& action, HRESULT hr) {
    std::lock_guard lock(m_mutex);
    m_results[action] = hr;
}

void FakeService::SetOutArgs(const WString& action, platform::VARIANT outArgs) {
    std::lock_guard lock(m_mutex);
    m_outArgs[action] = std::move(outArgs);
}

void FakeService::SetResponder(Responder responder) {
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

void FakeService::SetHook(std::function<void(const WString&)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

namespace {

class FakeServices final : public platform::IUPnPServices {
public:
    explicit FakeServices(std::map<WString, std::shared_ptr<FakeService>> services)
        : m_services(std::move(services)) {}

    HRESULT get_Item(const WString& serviceId, std::shared_ptr<platform::IUPnPService>* out) override {
        if (out == nullptr) {
            return platform::E_POINTER;
        }
        const auto found = m_services.find(serviceId);
        // An unknown id leaves `out` untouched, so a caller has to look at the result first.
        if (found == m_services.end()) {
            return platform::E_INVALIDARG;
        }
        *out = found->second;
        return platform::S_OK;
    }

private:
    std::map<WString, std::shared_ptr<FakeService>> m_services;
};

// Each enumerator has its own position, so two walks over one collection do not disturb each
// other.
class FakeEnum final : public platform::IEnumUPnPDevices {
public:
    explicit FakeEnum(std::vector<std::shared_ptr<platform::IUPnPDevice>> devices)
        : m_devices(std::move(devices)) {}

    HRESULT Reset() override {
        m_next = 0;
        return platform::S_OK;
    }
    HRESULT Next(std::shared_ptr<platform::IUPnPDevice>* out) override {
        if (out == nullptr) {
            return platform::E_POINTER;
        }
        // S_FALSE is a success code, so the end shows only in a comparison with S_OK or in the
        // null pointer. With one device, the first call returns it and the second returns S_FALSE.
        if (m_next >= m_devices.size()) {
            out->reset();
            return platform::S_FALSE;
        }
        *out = m_devices[m_next++];
        return platform::S_OK;
    }

private:
    std::vector<std::shared_ptr<platform::IUPnPDevice>> m_devices;
    std::size_t m_next = 0;
};

}  // namespace

// The collection gets a copy of the map, so a service added to the device later appears only in
// the next collection.
HRESULT FakeDevice::get_Services(std::shared_ptr<platform::IUPnPServices>* out) {
    if (out == nullptr) {
        return platform::E_POINTER;
    }
    if (platform::Failed(m_servicesResult)) {
        return m_servicesResult;
    }
    *out = std::make_shared<FakeServices>(m_services);
    return platform::S_OK;
}

// This property alone is read under a lock, because it may change while the code under test runs.
// The others have to be set beforehand.
HRESULT FakeDevice::get_LocalAddress(std::optional<WString>* out) {
    std::lock_guard lock(m_localMutex);
    return Read(m_localAddress, out);
}

void FakeDevice::SetLocalAddress(Property local) {
    std::lock_guard lock(m_localMutex);
    m_localAddress = std::move(local);
}

// An absent property is a successful read that yields nullopt, while a failing one returns its
// code and leaves `out` untouched.
HRESULT FakeDevice::Read(const Property& property, std::optional<WString>* out) {
    if (out == nullptr) {
        return platform::E_POINTER;
    }
    if (platform::Failed(property.readResult)) {
        return property.readResult;
    }
    *out = property.value;
    return platform::S_OK;
}

// The label also forms the unique device name, "a" giving "uuid:a", so devices that should count
// as different need different labels. Network address, description URL and local address keep
// their E_NOTIMPL default.
std::shared_ptr<FakeDevice> MakeRendererDevice(const std::string& label, const WString& friendlyName,
                                               const WString& presentationURL,
                                               const std::shared_ptr<ActionJournal>& journal) {
    auto device = std::make_shared<FakeDevice>(label);
    device->m_friendlyName = Property::Of(friendlyName);
    device->m_manufacturer = Property::Of(u"Maker");
    device->m_presentationURL = Property::Of(presentationURL);
    device->m_udn = Property::Of(u"uuid:" + platform::Widen(label));
    device->m_services[kAVTransportId] =
        std::make_shared<FakeService>(label, u"urn:schemas-upnp-org:service:AVTransport:1", journal);
    device->m_services[kRenderingControlId] =
        std::make_shared<FakeService>(label, u"urn:schemas-upnp-org:service:RenderingControl:1", journal);
    return device;
}

// `at` throws if a test has removed the service, instead of adding an empty entry.
std::shared_ptr<FakeService> AVTransportOf(const FakeDevice& device) {
    return device.m_services.at(kAVTransportId);
}

std::shared_ptr<FakeService> RenderingControlOf(const FakeDevice& device) {
    return device.m_services.at(kRenderingControlId);
}

HRESULT FakeDevices::get_Count(long* count) {
    if (count == nullptr) {
        return platform::E_POINTER;
    }
    *count = static_cast<long>(m_devices.size());
    return platform::S_OK;
}

HRESULT FakeDevices::get__NewEnum(std::shared_ptr<platform::IEnumUPnPDevices>* out) {
    if (out == nullptr) {
        return platform::E_POINTER;
    }
    // Only the enumeration fails; get_Count still reports the number of devices.
    if (m_bFailNewEnum) {
        return platform::E_FAIL;
    }
    *out = std::make_shared<FakeEnum>(m_devices);
    return platform::S_OK;
}

// Runs the hook first and then records and answers under the lock, so whatever the hook changes,
// such as the network, already applies to this search.
HRESULT FakeDeviceFinder::FindByType(const WString& deviceType, std::uint32_t flags,
                                     std::shared_ptr<platform::IUPnPDevices>* out) {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
    }
    if (hook) {
        hook();
    }
    std::lock_guard lock(m_mutex);
    // Recorded ahead of the checks below, so failed and cancelled searches count as well. The tick
    // is the time after the hook.
    m_searches.push_back({deviceType, flags, platform::GetTickCount64()});
    if (out == nullptr) {
        return platform::E_POINTER;
    }
    // Checked after the hook, so a search held there when CancelSearches arrives is aborted too.
    // Cancellation takes precedence over a scripted result.
    if (m_bCancelled) {
        return platform::E_ABORT;
    }
    if (platform::Failed(m_searchResult)) {
        return m_searchResult;
    }
    std::vector<std::shared_ptr<platform::IUPnPDevice>> devices(m_network.begin(), m_network.end());
    *out = std::make_shared<FakeDevices>(std::move(devices), m_bFailEnumeration);
    return platform::S_OK;
}

// Nothing resets the flag, so a test that needs searches again has to install a new finder.
void FakeDeviceFinder::CancelSearches() {
    std::lock_guard lock(m_mutex);
    m_bCancelled = true;
}

bool FakeDeviceFinder::Cancelled() {
    std::lock_guard lock(m_mutex);
    return m_bCancelled;
}

void FakeDeviceFinder::SetNetwork(std::vector<std::shared_ptr<FakeDevice>> devices) {
    std::lock_guard lock(m_mutex);
    m_network = std::move(devices);
}

void FakeDeviceFinder::SetSearchResult(HRESULT hr) {
    std::lock_guard lock(m_mutex);
    m_searchResult = hr;
}

void FakeDeviceFinder::SetFailEnumeration(bool fail) {
    std::lock_guard lock(m_mutex);
    m_bFailEnumeration = fail;
}

void FakeDeviceFinder::SetHook(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<SearchRecord> FakeDeviceFinder::Searches() {
    std::lock_guard lock(m_mutex);
    return m_searches;
}

std::size_t FakeDeviceFinder::SearchCount() {
    std::lock_guard lock(m_mutex);
    return m_searches.size();
}

// Every successful call hands out the same finder, which lets the test script and inspect the one
// in use. A scripted failure takes precedence over the null finder.
HRESULT FakeUpnpSystem::CreateDeviceFinder(std::shared_ptr<platform::IUPnPDeviceFinder>* out) {
    if (out == nullptr) {
        return platform::E_POINTER;
    }
    if (platform::Failed(m_createResult)) {
        return m_createResult;
    }
    if (m_bNullFinder) {
        out->reset();
    } else {
        *out = m_pFinder;
    }
    return platform::S_OK;
}

std::string DescribeArgs(const std::vector<platform::VARIANT>& args) {
    std::ostringstream text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            text << ' ';
        }
        const platform::VARIANT& v = args[i];
        switch (v.vt) {
            case platform::VT_UI4:
                text << "UI4:" << v.intVal;
                break;
            case platform::VT_UI2:
                text << "UI2:" << v.intVal;
                break;
            case platform::VT_BSTR:
                text << "BSTR:" << platform::Narrow(v.bstrVal);
                break;
            // Other types show their number, so an unexpected one stands out in a comparison: type
            // 3 with value 7 gives "vt3:7".
            default:
                text << "vt" << v.vt << ':' << v.intVal;
                break;
        }
    }
    return text.str();
}

}  // namespace fakeupnp
