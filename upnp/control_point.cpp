#include "upnp/control_point.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "http/allowed_client.h"
#include "http/stream_reader.h"
#include "platform/clock.h"
#include "platform/com.h"

using platform::WString;

namespace {

constexpr char16_t kMediaRendererType[] = u"urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr std::uint32_t kDiscoveryPauseMs = 5000;
// A start sequence has this long to bring its renderer's stream request before a search that finds
// the renderer without a client starts it again (the supervisor's pause after a start).
constexpr std::uint64_t kStartSettleMs = 4000;

// The renderer of `list` that is `renderer` found again: the same UDN, or, for devices without one,
// the `occurrence`-th of the same display name.
RendererPtr FindAgain(const RendererList& list, const CMediaRenderer& renderer, std::size_t occurrence) {
    const WString udn = renderer.GetUDN();
    const WString name = renderer.GetDisplayName();
    for (const RendererPtr& found : list) {
        if (!udn.empty() ? found->GetUDN() == udn
                         : found->GetUDN().empty() && found->GetDisplayName() == name && occurrence-- == 0) {
            return found;
        }
    }
    return nullptr;
}

bool HasDisplayName(const RendererList& list, const WString& name) {
    for (const RendererPtr& renderer : list) {
        if (renderer->GetDisplayName() == name) {
            return true;
        }
    }
    return false;
}

// What stands in for the presentation URL of a device whose description has none (many renderers
// have no web page): "http://" + the address it answered the search from + the port of its
// description's location + "/", so that its display name and the client admitted for it are made
// as for the others. Without an answering address the location itself serves; nullopt when the
// device tells neither.
std::optional<WString> StandInPresentationURL(platform::IUPnPDevice& device) {
    std::optional<WString> location;
    if (platform::Failed(device.get_DescriptionURL(&location)) || !location.has_value()) {
        location.reset();
    }
    std::optional<WString> address;
    if (platform::Failed(device.get_NetworkAddress(&address)) || !address.has_value() || address->empty()) {
        return location;
    }
    WString port;
    const WString scheme = u"http://";
    if (location.has_value() && location->compare(0, scheme.size(), scheme) == 0) {
        const WString hostPort = location->substr(scheme.size(), location->find(u'/', scheme.size()) - scheme.size());
        const std::size_t colon = hostPort.rfind(u':');
        if (colon != WString::npos) {
            port = hostPort.substr(colon);
        }
    }
    return scheme + *address + port + u"/";
}

// Drops the list's references from first to last, then empties it.
void ReleaseAll(RendererList& list) {
    for (RendererPtr& renderer : list) {
        renderer.reset();
    }
    list.clear();
}

}  // namespace

CUpnpControlPoint::CUpnpControlPoint() = default;

CUpnpControlPoint::~CUpnpControlPoint() {
    // The discovery thread is told to end first, so that it ends while the supervisor does: its
    // pause and a search under way end at once (the program's end must not wait out a search
    // window or the pause before the next one).
    if (m_hDiscoveryThread != nullptr) {
        platform::SetEvent(m_hDiscoveryStop);
        m_discoveryWakeup.Notify();
        if (m_pDeviceFinder != nullptr) {
            m_pDeviceFinder->CancelSearches();
        }
    }
    if (m_hSupervisorThread != nullptr) {
        platform::SetEvent(m_hSupervisorStop);
        m_supervisorWakeup.Notify();
        platform::WaitForSingleObject(m_hSupervisorThread, platform::INFINITE);
        platform::CloseHandle(m_hSupervisorThread);
        m_hSupervisorThread = nullptr;
    }
    if (m_hSupervisorStop != nullptr) {
        platform::CloseHandle(m_hSupervisorStop);
        m_hSupervisorStop = nullptr;
    }
    // The renderer still playing hears the end of its stream, then Stop, before the stream server
    // goes: cut mid-stream, a strict renderer ends in an error state. Bounded by one action's
    // time-out; only a renderer that was started is stopped.
    RendererPtr current;
    {
        platform::CriticalSectionLock lock(m_lock);
        current = m_pSelected;
    }
    if (current != nullptr && m_bNeedStart.load() == 0) {
        EndStreamSessions();
        StopInBackground(std::move(current));
    }
    WaitForPendingStops();
    if (m_hDiscoveryThread != nullptr) {
        platform::WaitForSingleObject(m_hDiscoveryThread, platform::INFINITE);
        platform::CloseHandle(m_hDiscoveryThread);
        m_hDiscoveryThread = nullptr;
    }
    if (m_hDiscoveryStop != nullptr) {
        platform::CloseHandle(m_hDiscoveryStop);
        m_hDiscoveryStop = nullptr;
    }
    // Both threads have ended: nothing below needs the lock.
    m_pDeviceFinder.reset();
    ReleaseAll(m_renderers);
    m_pSelected.reset();
}

bool CUpnpControlPoint::Init() {
    m_strDeviceType = kMediaRendererType;
    m_strManufacturer.clear();
    m_hDiscoveryStop = platform::CreateEventW(true, false);
    if (m_hDiscoveryStop == nullptr) {
        return false;
    }
    m_hSupervisorStop = platform::CreateEventW(true, false);
    if (m_hSupervisorStop == nullptr) {
        return false;
    }
    const platform::HRESULT hr = platform::UpnpSystem().CreateDeviceFinder(&m_pDeviceFinder);
    if (platform::Failed(hr) || m_pDeviceFinder == nullptr) {
        m_pDeviceFinder.reset();
        return false;
    }
    return true;
}

std::uint32_t CUpnpControlPoint::DiscoveryThreadEntry(void* parameter) {
    return static_cast<CUpnpControlPoint*>(parameter)->DiscoveryThreadProc();
}

std::uint32_t CUpnpControlPoint::DiscoveryThreadProc() {
    const platform::HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    if (platform::Failed(hr)) {
        return static_cast<std::uint32_t>(hr);
    }
    // The stop event ends the thread at the pass's next look, and the pause before it: a last pass
    // that only sleeps would only hold up the program's end (and the port it still holds).
    for (;;) {
        const std::uint64_t generation = m_discoveryWakeup.Generation();
        const std::uint32_t wait = platform::WaitForSingleObject(m_hDiscoveryStop, 0);
        if (wait == platform::WAIT_OBJECT_0) {
            break;
        }
        if (wait == platform::WAIT_TIMEOUT) {
            FindRenderers(m_strDeviceType.c_str(), m_strManufacturer.c_str());
        }
        platform::SleepUntilWoken(m_discoveryWakeup, generation, kDiscoveryPauseMs);
    }
    platform::CoUninitialize();
    return 0;
}

void CUpnpControlPoint::FindRenderers(const char16_t* deviceType, const char16_t* manufacturer) {
    if (deviceType == nullptr || m_pDeviceFinder == nullptr) {
        return;
    }
    const WString type(deviceType);
    std::shared_ptr<platform::IUPnPDevices> devices;
    if (platform::Failed(m_pDeviceFinder->FindByType(type, 0, &devices)) || devices == nullptr) {
        return;
    }
    RendererList found = EnumerateDevices(devices.get(), manufacturer);
    devices.reset();
    MergeRendererList(std::move(found));
}

RendererList CUpnpControlPoint::EnumerateDevices(platform::IUPnPDevices* devices,
                                                 const char16_t* manufacturer) {
    RendererList list;
    std::shared_ptr<platform::IEnumUPnPDevices> devicesEnum;
    if (devices == nullptr || platform::Failed(devices->get__NewEnum(&devicesEnum)) ||
        devicesEnum == nullptr) {
        return list;
    }
    const bool anyManufacturer = manufacturer == nullptr || manufacturer[0] == u'\0';
    devicesEnum->Reset();
    for (;;) {
        std::shared_ptr<platform::IUPnPDevice> device;
        if (devicesEnum->Next(&device) != platform::S_OK) {
            break;
        }
        if (device == nullptr) {
            continue;
        }
        std::optional<WString> maker;
        std::optional<WString> presentationURL;
        if (platform::Failed(device->get_ManufacturerName(&maker)) || !maker.has_value()) {
            continue;
        }
        if (platform::Failed(device->get_PresentationURL(&presentationURL)) || !presentationURL.has_value()) {
            presentationURL = StandInPresentationURL(*device);
            if (!presentationURL.has_value()) {
                continue;
            }
        }
        if (!anyManufacturer && *maker != manufacturer) {
            continue;
        }
        AddRenderer(list, std::move(device), *presentationURL);
    }
    return list;
}

void CUpnpControlPoint::AddRenderer(RendererList& list, std::shared_ptr<platform::IUPnPDevice> device,
                                    const WString& presentationURL) {
    auto renderer = std::make_shared<CMediaRenderer>(std::move(device), presentationURL);
    if (renderer->Open()) {
        list.push_back(std::move(renderer));
    }
}

void CUpnpControlPoint::MergeRendererList(RendererList newList) {
    std::unique_lock<platform::CriticalSection> lock(m_lock);
    for (const RendererPtr& renderer : m_renderers) {
        if (!HasDisplayName(newList, renderer->GetDisplayName())) {
            m_bListChanged = true;
        }
    }
    for (const RendererPtr& renderer : newList) {
        if (!HasDisplayName(m_renderers, renderer->GetDisplayName())) {
            m_bListChanged = true;
        }
    }
    // Which of the list's renderers is found again as which: by UDN (by name, in order, for
    // devices without one), so that two units of the same name never swap.
    std::vector<RendererPtr> again(m_renderers.size());
    for (std::size_t i = 0; i < m_renderers.size(); ++i) {
        const WString name = m_renderers[i]->GetDisplayName();
        std::size_t occurrence = 0;
        for (std::size_t j = 0; j < i; ++j) {
            occurrence += m_renderers[j]->GetUDN().empty() && m_renderers[j]->GetDisplayName() == name ? 1 : 0;
        }
        again[i] = FindAgain(newList, *m_renderers[i], occurrence);
    }
    // What a renderer was found to take stays with it for the run: the one found again inherits
    // it, whether it stays the same object below or replaces it.
    for (std::size_t i = 0; i < m_renderers.size(); ++i) {
        if (again[i] != nullptr) {
            again[i]->TakeMetadataForm(*m_renderers[i]);
        }
    }
    RendererPtr left;  // the selected renderer, when this search lost it
    bool selectedFound = false;
    if (m_bListChanged) {
        // A renderer found again under the same name stays the same object (with the endpoints it
        // was just found at), so that one device has one object, whose lock keeps its actions in
        // order; one that moved or was renamed is a new object that the selection follows.
        RendererPtr match;
        for (RendererPtr& found : newList) {
            for (std::size_t i = 0; i < m_renderers.size(); ++i) {
                if (again[i] != found) {
                    continue;
                }
                if (m_renderers[i]->GetDisplayName() == found->GetDisplayName()) {
                    m_renderers[i]->TakeEndpoints(*found);
                    found = m_renderers[i];
                }
                if (m_renderers[i] == m_pSelected) {
                    match = found;
                }
                break;
            }
        }
        if (m_pSelected != nullptr) {
            if (match == nullptr) {
                left = std::move(m_pSelected);
            }
            selectedFound = match != nullptr;
            m_pSelected = std::move(match);
        }
        ReleaseAll(m_renderers);
        m_renderers = std::move(newList);
    } else {
        // Same renderers by name: the list, its order and the selection stay, but each renderer
        // takes the endpoints it was just found at, so one that came back on another port (same
        // name, new description location or control URLs) is reached where it now is.
        for (std::size_t i = 0; i < m_renderers.size(); ++i) {
            if (again[i] != nullptr) {
                m_renderers[i]->TakeEndpoints(*again[i]);
                selectedFound = selectedFound || m_renderers[i] == m_pSelected;
            }
        }
        ReleaseAll(newList);
    }
    if (left != nullptr) {
        // Gone from the network as far as this search can tell: it hears Stop, in case it is
        // still there and playing, and a later selection starts afresh.
        m_bNeedStart.store(1);
        StopInBackground(std::move(left));
    }
    if (selectedFound) {
        // Admission follows the renderer to the address it now answers from.
        const WString admitted = g_strAllowedClient.Get();
        const WString address = m_pSelected->GetNetworkAddress();
        if (!admitted.empty() && admitted != u"ALL" && admitted != address) {
            g_strAllowedClient.Set(address);
        }
        if (m_bNeedStart.load() != 0) {
            // A start is due (the last one failed, or it is to start on sound): it answered, so the
            // supervisor looks now; a refusal it gave at these endpoints still holds it back.
            WakeSupervisor();
        } else if (!g_bStreaming.load()) {
            // Found, started a while ago (or at endpoints it has left since), and no stream request
            // of it open: it restarted. Start it again now rather than after the supervisor's pauses.
            const std::uint64_t now = platform::GetTickCount64();
            const bool settled = now - m_lastStartTick.load() >= kStartSettleMs;
            const bool movedSinceStart = m_pSelected->EndpointChanges() != m_lastStartEndpoints.load();
            if (settled || movedSinceStart) {
                m_bNeedStart.store(1);
                WakeSupervisor();
            }
        }
    }
    const bool listChanged = m_bListChanged;
    // What the selection model needs to know of the list as it now stands.
    std::vector<RendererFacts> facts;
    facts.reserve(m_renderers.size());
    for (const RendererPtr& renderer : m_renderers) {
        facts.push_back(RendererFacts{renderer->GetIdentity(), renderer->GetUDN(),
                                      renderer->GetFriendlyName(), renderer->GetNetworkAddress()});
    }
    lock.unlock();
    if (listChanged) {
        std::lock_guard listenerLock(m_listenerLock);
        if (m_listChangedListener) {
            m_listChangedListener();
        }
    }
    m_selection.TakeList(facts);
}

void CUpnpControlPoint::SetListChangedListener(std::function<void()> listener) {
    std::lock_guard listenerLock(m_listenerLock);
    m_listChangedListener = std::move(listener);
}

RendererList CUpnpControlPoint::GetRendererList(bool& bChanged) {
    platform::CriticalSectionLock lock(m_lock);
    RendererList copy = m_renderers;
    bChanged = m_bListChanged;
    m_bListChanged = false;
    return copy;
}

bool CUpnpControlPoint::SelectRenderer(const RendererPtr& renderer) {
    if (renderer == nullptr) {
        return false;
    }
    const WString name = renderer->GetDisplayName();
    const WString udn = renderer->GetUDN();
    platform::CriticalSectionLock lock(m_lock);
    // The listed renderer itself, else the one of its UDN, else the first of its name.
    RendererPtr pick;
    for (const RendererPtr& listed : m_renderers) {
        if (listed == renderer) {
            pick = listed;
        }
    }
    for (const RendererPtr& listed : m_renderers) {
        if (pick == nullptr && !udn.empty() && listed->GetUDN() == udn) {
            pick = listed;
        }
    }
    for (const RendererPtr& listed : m_renderers) {
        if (pick == nullptr ? listed->GetDisplayName() == name : listed == pick) {
            if (m_pSelected != listed) {
                // A new target: started at once, whatever the supervisor was pausing for.
                m_pSelected = listed;
                m_bNeedStart.store(1);
                WakeSupervisor();
            }
            return true;
        }
    }
    return false;
}

void CUpnpControlPoint::SetLocalAddress(WString address) {
    platform::CriticalSectionLock lock(m_lock);
    m_strLocalAddress = std::move(address);
}

platform::HRESULT CUpnpControlPoint::QueryInterface(platform::IID riid, void** ppv) {
    if (ppv == nullptr) {
        return platform::E_POINTER;
    }
    *ppv = nullptr;
    if (riid != platform::IID::IUnknown && riid != platform::IID::IUPnPDeviceFinderCallback) {
        return platform::E_NOINTERFACE;
    }
    *ppv = static_cast<platform::IUPnPDeviceFinderCallback*>(this);
    AddRef();
    return platform::S_OK;
}

std::uint32_t CUpnpControlPoint::AddRef() {
    return static_cast<std::uint32_t>(m_refCount.fetch_add(1) + 1);
}

std::uint32_t CUpnpControlPoint::Release() {
    const std::int32_t count = m_refCount.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
    }
    return static_cast<std::uint32_t>(count);
}

platform::HRESULT CUpnpControlPoint::DeviceAdded(long /*findData*/,
                                                 const std::shared_ptr<platform::IUPnPDevice>& device) {
    if (device == nullptr) {
        return platform::E_POINTER;
    }
    std::optional<WString> udn;
    platform::HRESULT hr = device->get_UniqueDeviceName(&udn);
    if (platform::Failed(hr)) {
        return hr;
    }
    std::optional<WString> name;
    hr = device->get_FriendlyName(&name);
    if (platform::Failed(hr)) {
        return hr;
    }
    const std::string line = "Device Added: udn: " + platform::Narrow(udn.value_or(WString())) +
                             ", name: " + platform::Narrow(name.value_or(WString())) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return hr;
}

platform::HRESULT CUpnpControlPoint::DeviceRemoved(long /*findData*/, const WString& udn) {
    const std::string line = "Device Removed: udn: " + platform::Narrow(udn);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return platform::S_OK;
}

platform::HRESULT CUpnpControlPoint::SearchComplete(long /*findData*/) {
    return platform::S_OK;
}
