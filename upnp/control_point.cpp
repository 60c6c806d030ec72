#include "upnp/control_point.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/com.h"

using platform::WString;

namespace {

constexpr char16_t kMediaRendererType[] = u"urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr std::uint32_t kDiscoveryPauseMs = 5000;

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
    WaitForPendingStops();
    if (m_hDiscoveryThread != nullptr) {
        platform::SetEvent(m_hDiscoveryStop);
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
    for (;;) {
        bool lastPass = false;
        const std::uint32_t wait = platform::WaitForSingleObject(m_hDiscoveryStop, 0);
        if (wait == platform::WAIT_OBJECT_0) {
            lastPass = true;
        } else if (wait == platform::WAIT_TIMEOUT) {
            FindRenderers(m_strDeviceType.c_str(), m_strManufacturer.c_str());
        }
        platform::Sleep(kDiscoveryPauseMs);
        if (lastPass) {
            break;
        }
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
    platform::CriticalSectionLock lock(m_lock);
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
    if (m_bListChanged) {
        if (m_pSelected != nullptr) {
            const WString selectedName = m_pSelected->GetDisplayName();
            RendererPtr match;
            for (const RendererPtr& renderer : newList) {
                if (renderer->GetDisplayName() == selectedName) {
                    match = renderer;
                    break;
                }
            }
            m_pSelected = std::move(match);
        }
        // What a renderer was found to take stays with its name for the run.
        for (const RendererPtr& renderer : newList) {
            const WString name = renderer->GetDisplayName();
            for (const RendererPtr& before : m_renderers) {
                if (before->GetDisplayName() == name) {
                    renderer->TakeMetadataForm(*before);
                    break;
                }
            }
        }
        ReleaseAll(m_renderers);
        m_renderers = std::move(newList);
    } else {
        // Same renderers by name: the list, its order and the selection stay, but each renderer
        // takes the endpoints it was just found at, so one that came back on another port (same
        // name, new description location or control URLs) is reached where it now is.
        // Renderers listed twice under one name pair up in order.
        for (std::size_t i = 0; i < m_renderers.size(); ++i) {
            const WString name = m_renderers[i]->GetDisplayName();
            std::size_t occurrence = 0;
            for (std::size_t j = 0; j < i; ++j) {
                occurrence += m_renderers[j]->GetDisplayName() == name ? 1 : 0;
            }
            for (const RendererPtr& found : newList) {
                if (found->GetDisplayName() == name && occurrence-- == 0) {
                    m_renderers[i]->TakeEndpoints(*found);
                    break;
                }
            }
        }
        ReleaseAll(newList);
    }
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
    platform::CriticalSectionLock lock(m_lock);
    for (const RendererPtr& listed : m_renderers) {
        if (listed->GetDisplayName() == name) {
            m_pSelected = listed;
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
