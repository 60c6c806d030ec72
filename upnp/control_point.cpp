#include "upnp/control_point.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <algorithm>

#include <arpa/inet.h>

#include "http/allowed_client.h"
#include "http/renderer_stream.h"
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

CUpnpControlPoint::CUpnpControlPoint() {
    m_selectionListener = m_selection.AddListener([this] { ApplySelection(); });
}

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
    // From here on the selection makes and retires no supervisor.
    m_selection.RemoveListener(m_selectionListener);
    std::vector<std::shared_ptr<CRendererSupervisor>> supervisors;
    std::vector<std::shared_ptr<CRendererSupervisor>> retired;
    {
        platform::CriticalSectionLock lock(m_lock);
        m_bEnding = true;
        supervisors = m_supervisors;
        retired = m_retired;
        m_bSupervising = false;
    }
    if (m_hSupervisorStop != nullptr) {
        platform::SetEvent(m_hSupervisorStop);
    }
    for (const auto& supervisor : supervisors) {
        supervisor->Wake();
    }
    for (const auto& supervisor : supervisors) {
        supervisor->Join();
    }
    for (const auto& supervisor : retired) {
        supervisor->Join();
    }
    if (m_hSupervisorStop != nullptr) {
        platform::CloseHandle(m_hSupervisorStop);
        m_hSupervisorStop = nullptr;
    }
    // The renderers still playing hear the end of their streams, then Stop, before the stream
    // server goes: cut mid-stream, a strict renderer ends in an error state. Bounded by one action's
    // time-out; only a renderer that was started is stopped.
    for (const auto& supervisor : supervisors) {
        RendererPtr renderer = supervisor->Renderer();
        if (renderer != nullptr && supervisor->m_bNeedStart.load() == 0) {
            EndRendererSessions(supervisor->Stream());
            supervisor->StopRenderer();
        }
    }
    WaitForPendingStops();
    for (const auto& supervisor : supervisors) {
        RevokeRenderer(supervisor->Stream());
    }
    if (m_hDiscoveryThread != nullptr) {
        platform::WaitForSingleObject(m_hDiscoveryThread, platform::INFINITE);
        platform::CloseHandle(m_hDiscoveryThread);
        m_hDiscoveryThread = nullptr;
    }
    if (m_hDiscoveryStop != nullptr) {
        platform::CloseHandle(m_hDiscoveryStop);
        m_hDiscoveryStop = nullptr;
    }
    // Every thread has ended: nothing below needs the lock.
    m_supervisors.clear();
    m_retired.clear();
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
    if (m_bListChanged) {
        // A renderer found again under the same name stays the same object (with the endpoints it
        // was just found at), so that one device has one object, whose lock keeps its actions in
        // order; one that moved or was renamed is a new object that its supervisor follows.
        for (RendererPtr& found : newList) {
            for (std::size_t i = 0; i < m_renderers.size(); ++i) {
                if (again[i] != found) {
                    continue;
                }
                if (m_renderers[i]->GetDisplayName() == found->GetDisplayName()) {
                    m_renderers[i]->TakeEndpoints(*found);
                    found = m_renderers[i];
                }
                break;
            }
        }
        ReleaseAll(m_renderers);
        m_renderers = std::move(newList);
    } else {
        // Same renderers by name: the list and its order stay, but each renderer takes the
        // endpoints it was just found at, so one that came back on another port (same name, new
        // description location or control URLs) is reached where it now is.
        for (std::size_t i = 0; i < m_renderers.size(); ++i) {
            if (again[i] != nullptr) {
                m_renderers[i]->TakeEndpoints(*again[i]);
            }
        }
        ReleaseAll(newList);
    }
    std::vector<RendererFacts> facts;
    for (const RendererPtr& renderer : m_renderers) {
        facts.push_back(FactsOf(*renderer));
    }
    const bool listChanged = m_bListChanged;
    lock.unlock();

    // The selection decides what is current from this list; the supervisors follow.
    m_selection.TakeList(facts);
    ApplySelection();
    const std::uint64_t now = platform::GetTickCount64();
    for (const auto& supervisor : Supervisors()) {
        // Every current renderer is on this list: the search found it.
        const RendererPtr renderer = supervisor->Renderer();
        if (renderer == nullptr) {
            continue;
        }
        if (supervisor->m_bNeedStart.load() != 0) {
            // A start is due (the last one failed, or it is to start on sound): it answered, so its
            // supervisor looks now; a refusal it gave at these endpoints still holds it back.
            supervisor->Wake();
        } else if (!supervisor->m_bStarting.load() && !supervisor->Stream()->Streaming()) {
            // Found, started a while ago (or at endpoints it has left since), no start sequence
            // under way and no stream request of it open: it restarted. Start it again now rather
            // than after the supervisor's pauses.
            const bool settled = now - supervisor->m_lastStartTick.load() >= kStartSettleMs;
            const bool movedSinceStart = renderer->EndpointChanges() != supervisor->m_lastStartEndpoints.load();
            if (settled || movedSinceStart) {
                supervisor->m_bNeedStart.store(1);
                supervisor->Wake();
            }
        }
    }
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
    RendererFacts picked;
    {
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
            if (pick == nullptr && listed->GetDisplayName() == name) {
                pick = listed;
            }
        }
        if (pick == nullptr) {
            return false;
        }
        picked = FactsOf(*pick);
    }
    // A new choice: its supervisor starts it at once, whatever the others were pausing for; the one
    // it replaces hears Stop.
    m_selection.Pick(picked);
    ApplySelection();
    return true;
}

RendererFacts CUpnpControlPoint::FactsOf(const CMediaRenderer& renderer) {
    return RendererFacts{renderer.GetIdentity(), renderer.GetUDN(), renderer.GetFriendlyName(),
                         renderer.GetNetworkAddress()};
}

// The IPv4 address (network order) of a dotted address; 0 when it is not one.
static std::uint32_t ClientOf(const WString& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, platform::Narrow(address).c_str(), &parsed) == 1 ? parsed.s_addr : 0;
}

void CUpnpControlPoint::ApplySelection() {
    const std::vector<WString> current = m_selection.Current();
    platform::CriticalSectionLock lock(m_lock);
    if (m_bEnding) {
        return;
    }
    std::vector<std::shared_ptr<CRendererSupervisor>> supervisors;
    for (const WString& identity : current) {
        RendererPtr renderer;
        for (const RendererPtr& listed : m_renderers) {
            if (renderer == nullptr && listed->GetIdentity() == identity) {
                renderer = listed;
            }
        }
        if (renderer == nullptr) {
            continue;  // the selection has a newer list than this one; the next call follows it
        }
        const std::optional<std::size_t> section = m_selection.SectionOf(identity);
        std::shared_ptr<CRendererSupervisor> supervisor;
        for (const auto& running : m_supervisors) {
            if (running->Identity() == identity) {
                supervisor = running;
            }
        }
        if (supervisor == nullptr) {
            auto stream = std::make_shared<CRendererStream>(identity, renderer->GetDisplayName());
            supervisor = std::make_shared<CRendererSupervisor>(*this, renderer, std::move(stream),
                                                               m_settings.FormFor(section));
        } else if (supervisor->Renderer() != renderer) {
            supervisor->SetRenderer(renderer);
        }
        // Admitted where it answers from now, held back by its own delay.
        supervisor->Stream()->SetClient(ClientOf(renderer->GetNetworkAddress()));
        supervisor->Stream()->SetDelayMs(std::min(m_settings.DelayFor(section), kMaxRendererDelayMs));
        AdmitRenderer(supervisor->Stream());
        if (m_bSupervising) {
            supervisor->StartThread();
        }
        supervisors.push_back(std::move(supervisor));
    }
    for (const auto& old : m_supervisors) {
        if (std::find(supervisors.begin(), supervisors.end(), old) != supervisors.end()) {
            continue;
        }
        // No longer current: it sends nothing more, its streams end, and, if it was sent anything
        // since its last Stop, it hears Stop, in case it is still there and playing; should it be
        // current again, a new supervisor starts afresh.
        old->Retire();
        RevokeRenderer(old->Stream());
        EndRendererSessions(old->Stream());
        old->StopRenderer(/*unlessStopped=*/true);
        m_retired.push_back(old);
    }
    m_supervisors = std::move(supervisors);
    m_pSelected = m_supervisors.empty() ? nullptr : m_supervisors.front()->Renderer();
    // Retired supervisors whose threads have ended are let go.
    std::erase_if(m_retired, [](const std::shared_ptr<CRendererSupervisor>& retired) {
        if (!retired->ThreadEnded()) {
            return false;
        }
        retired->Join();  // closes the ended thread at once
        return true;
    });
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
