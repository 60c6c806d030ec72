/*
 * Talks to one MediaRenderer over UPnP: it resolves the device's services, sends the actions that
 * set a stream URL, play, stop, query state and change volume, and remembers what the renderer
 * turned out to accept. Open has to succeed first, since it fills the service pointers that the
 * actions copy and hand to Invoke, the one place that packs arguments and unpacks results. m_lock
 * makes the transport actions wait for one another and is held across the network; m_endpointLock
 * is held only to copy or replace the device, service pointers and network address. A search can
 * therefore renew the endpoints through TakeEndpoints while an action is under way, and
 * TakeMetadataForm carries the learned facts over to another object for the renderer.
 */
#include "upnp/media_renderer.h"

#include <optional>
#include <utility>

#include "platform/log.h"
#include "upnp/protocol_info.h"
#include "upnp/stream_metadata.h"

using platform::VARIANT;
using platform::WString;

namespace {

constexpr char16_t kAVTransportId[] = u"urn:upnp-org:serviceId:AVTransport";
constexpr char16_t kRenderingControlId[] = u"urn:upnp-org:serviceId:RenderingControl";
constexpr char16_t kConnectionManagerId[] = u"urn:upnp-org:serviceId:ConnectionManager";
constexpr std::size_t kSchemeLength = 7;  // "http://"

// Where the device's description was fetched from; empty where that is not known.
WString DescriptionLocation(platform::IUPnPDevice* device) {
    std::optional<WString> location;
    if (device == nullptr || platform::Failed(device->get_DescriptionURL(&location)) || !location.has_value()) {
        return {};
    }
    return *location;
}

}  // namespace

// Only stores its arguments; until Open has run the service pointers are null, so the transport
// actions fail with E_POINTER and the volume calls return early.
CMediaRenderer::CMediaRenderer(std::shared_ptr<platform::IUPnPDevice> device, const WString& presentationURL)
    : m_pDevice(std::move(device)), m_strPresentationURL(presentationURL) {}

CMediaRenderer::~CMediaRenderer() {
    m_pDevice.reset();
    m_pAVTransport.reset();
    m_pRenderingControl.reset();
    m_pConnectionManager.reset();
}

// A missing device or service collection leaves `field` as it was, whereas a failed lookup of the
// service sets it to null. The return value tells whether `field` holds a service afterwards, not
// whether this call found one.
bool CMediaRenderer::ResolveService(const char16_t* serviceId,
                                    std::shared_ptr<platform::IUPnPService>& field) {
    platform::CriticalSectionLock lock(m_lock);
    std::shared_ptr<platform::IUPnPServices> services;
    if (m_pDevice != nullptr && platform::Succeeded(m_pDevice->get_Services(&services)) &&
        services != nullptr) {
        std::shared_ptr<platform::IUPnPService> service;
        if (platform::Failed(services->get_Item(serviceId, &service))) {
            service.reset();
        }
        // Taken while m_lock is held, so the order is m_lock, then m_endpointLock; the lookups
        // above run before it, so readers of the endpoints don't wait for them.
        std::lock_guard endpoints(m_endpointLock);
        field = std::move(service);
    }
    return field != nullptr;
}

// Returns a counted copy, so an action keeps its service alive even if TakeEndpoints swaps the
// member while the action is on the network.
std::shared_ptr<platform::IUPnPService> CMediaRenderer::AVTransport() const {
    std::lock_guard endpoints(m_endpointLock);
    return m_pAVTransport;
}

std::shared_ptr<platform::IUPnPService> CMediaRenderer::RenderingControl() const {
    std::lock_guard endpoints(m_endpointLock);
    return m_pRenderingControl;
}

std::shared_ptr<platform::IUPnPService> CMediaRenderer::ConnectionManager() const {
    std::lock_guard endpoints(m_endpointLock);
    return m_pConnectionManager;
}

// Moves this object on to the device and services a later search found, while holders of the
// object keep their pointer. It never takes m_lock, so it does not wait for an action under way;
// that action finishes on the service it copied and the next one uses the new service.
void CMediaRenderer::TakeEndpoints(CMediaRenderer& found) {
    if (&found == this) {
        return;
    }
    std::shared_ptr<platform::IUPnPDevice> device;
    std::shared_ptr<platform::IUPnPService> avTransport;
    std::shared_ptr<platform::IUPnPService> renderingControl;
    std::shared_ptr<platform::IUPnPService> connectionManager;
    WString networkAddress;
    {
        // The two endpoint locks are taken one after the other, never nested, so two objects
        // taking from each other cannot deadlock.
        std::lock_guard endpoints(found.m_endpointLock);
        device = found.m_pDevice;
        avTransport = found.m_pAVTransport;
        renderingControl = found.m_pRenderingControl;
        connectionManager = found.m_pConnectionManager;
        networkAddress = found.m_strNetworkAddress;
    }
    // An object without its device or one of the two required services would replace working
    // endpoints with nothing, so it is ignored. A missing ConnectionManager is accepted, as in
    // Open.
    if (device == nullptr || avTransport == nullptr || renderingControl == nullptr) {
        return;
    }
    std::shared_ptr<platform::IUPnPDevice> current;
    bool otherAddress = false;
    {
        std::lock_guard endpoints(m_endpointLock);
        current = m_pDevice;
        otherAddress = m_strNetworkAddress != networkAddress;
    }
    // Compared with no lock held, because DescriptionLocation calls into the device objects. The
    // same address with a different description URL, for instance after a port change, still
    // counts as moved; two unknown locations compare equal.
    const bool moved = otherAddress || DescriptionLocation(current.get()) != DescriptionLocation(device.get());
    // The replaced pointers are released after the lock, outside any network call.
    {
        std::lock_guard endpoints(m_endpointLock);
        m_pDevice.swap(device);
        m_pAVTransport.swap(avTransport);
        m_pRenderingControl.swap(renderingControl);
        m_pConnectionManager.swap(connectionManager);
        m_strNetworkAddress.swap(networkAddress);
    }
    // m_endpointChanges rises only when the renderer moved, m_timesFoundAgain each time a complete
    // set of endpoints was taken, moved or not.
    if (moved) {
        m_endpointChanges.fetch_add(1);
    }
    m_timesFoundAgain.fetch_add(1);
}

// Fails without AVTransport, RenderingControl or a readable friendly name; the UDN and network
// address may be missing. The names are written without a lock, so Open must be finished before
// other threads read them.
bool CMediaRenderer::Open() {
    if (!ResolveService(kAVTransportId, m_pAVTransport)) {
        return false;
    }
    if (!ResolveService(kRenderingControlId, m_pRenderingControl)) {
        return false;
    }
    ResolveService(kConnectionManagerId, m_pConnectionManager);  // optional: many devices have one
    m_strFriendlyName.clear();
    std::optional<WString> name;
    if (platform::Failed(m_pDevice->get_FriendlyName(&name))) {
        return false;
    }
    m_strFriendlyName = name.value_or(WString());
    std::optional<WString> udn;
    if (platform::Succeeded(m_pDevice->get_UniqueDeviceName(&udn))) {
        m_strUDN = udn.value_or(WString());
    }
    std::optional<WString> address;
    if (platform::Succeeded(m_pDevice->get_NetworkAddress(&address))) {
        std::lock_guard endpoints(m_endpointLock);
        m_strNetworkAddress = address.value_or(WString());
    }
    return true;
}

// Runs one action and waits for its answer. Arguments carry no names, so `args` must be in the
// order the action declares them. It takes no lock itself: callers that need their actions in
// sequence hold m_lock around it.
platform::HRESULT CMediaRenderer::Invoke(platform::IUPnPService* service, const char16_t* action,
                                         const VARIANT* args, int argCount, std::uint32_t* firstOut,
                                         std::vector<WString>* strings) {
    if (service == nullptr) {
        return platform::E_POINTER;
    }
    const WString actionName(action);
    VARIANT inArgs;
    VARIANT outArgs;
    VARIANT retVal;
    platform::VariantInit(&inArgs);
    platform::VariantInit(&outArgs);
    platform::VariantInit(&retVal);
    std::shared_ptr<platform::SAFEARRAY> array =
        platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, static_cast<unsigned long>(argCount));
    if (array == nullptr) {
        return platform::E_OUTOFMEMORY;
    }
    for (int i = 0; i < argCount; ++i) {
        platform::SafeArrayPutElement(array.get(), i, args[i]);
    }
    inArgs.vt = platform::VT_ARRAY | platform::VT_VARIANT;
    inArgs.parray = array;

    const platform::HRESULT hr = service->InvokeAction(actionName, inArgs, &outArgs, &retVal);
    if (platform::Succeeded(hr) && firstOut != nullptr) {
        // The value's type tag is not looked at: CurrentVolume is 16 bits, whatever type carried it.
        VARIANT first;
        // Stays 0 when the first out-argument cannot be read, and the call still reports success.
        std::uint32_t value = 0;
        if (platform::Succeeded(platform::SafeArrayGetElement(outArgs.parray.get(), 0, &first))) {
            value = static_cast<std::uint32_t>(first.intVal & 0xFFFFu);
        }
        *firstOut = value;
    }
    if (platform::Succeeded(hr) && strings != nullptr && outArgs.parray != nullptr) {
        for (const VARIANT& out : outArgs.parray->elements) {
            // A value that is not a string still takes up a place as an empty string, so callers
            // can rely on positions, such as Sink at index 1.
            strings->push_back(out.vt == platform::VT_BSTR ? out.bstrVal : WString());
        }
    }
    platform::VariantClear(&outArgs);
    platform::VariantClear(&retVal);
    return hr;
}

bool CMediaRenderer::SetAVTransportURI(const WString& url, platform::HRESULT* error) {
    return SendTransportURI(url, StreamMetadata(url), error);
}

bool CMediaRenderer::SetAVTransportURI(const WString& url, const StreamForm& form, platform::HRESULT* error) {
    return SendTransportURI(url, StreamMetadata(url, form), error);
}

// m_lock is held over both attempts, so no Play or Stop can slip in between them.
bool CMediaRenderer::SendTransportURI(const WString& url, const WString& metadata, platform::HRESULT* error) {
    platform::CriticalSectionLock lock(m_lock);
    const std::shared_ptr<platform::IUPnPService> avTransport = AVTransport();
    const auto send = [&](bool emptyMetadata) {
        const VARIANT args[] = {platform::MakeUI4(0), platform::MakeBSTR(url),
                                platform::MakeBSTR(emptyMetadata ? WString() : metadata)};
        return Invoke(avTransport.get(), u"SetAVTransportURI", args, 3, nullptr);
    };
    bool empty = m_bEmptyMetadata.load();
    platform::HRESULT hr = send(empty);
    // Only a fault answered by the renderer leads to a second attempt; a failure to reach it would
    // not be cured by other metadata.
    if (platform::IsUpnpFault(hr)) {
        // Refused as it stands (some renderers want metadata, a few refuse any): the other form.
        empty = !empty;
        hr = send(empty);
        // Remembered only once the other form worked. Example: the flag is false, metadata is
        // refused, the empty form succeeds and the flag becomes true, so the next call sends the
        // empty form first. If both fail, the flag stays and the second error is reported.
        if (platform::Succeeded(hr)) {
            m_bEmptyMetadata.store(empty);
        }
    }
    if (error != nullptr) {
        *error = hr;
    }
    return platform::Succeeded(hr);
}

bool CMediaRenderer::Play(platform::HRESULT* error) {
    platform::CriticalSectionLock lock(m_lock);
    // InstanceID 0 and Speed "1", which is normal speed.
    const VARIANT args[] = {platform::MakeUI4(0), platform::MakeBSTR(u"1")};
    const platform::HRESULT hr = Invoke(AVTransport().get(), u"Play", args, 2, nullptr);
    if (error != nullptr) {
        *error = hr;
    }
    return platform::Succeeded(hr);
}

bool CMediaRenderer::Stop() {
    platform::CriticalSectionLock lock(m_lock);
    const VARIANT args[] = {platform::MakeUI4(0)};
    return platform::Succeeded(Invoke(AVTransport().get(), u"Stop", args, 1, nullptr));
}

bool CMediaRenderer::GetTransportInfo(WString* state) {
    // Checked before m_lock is taken, so a renderer known to lack the action costs neither a wait
    // nor a request.
    if (m_bNoTransportInfo.load()) {
        return false;
    }
    platform::CriticalSectionLock lock(m_lock);
    const VARIANT args[] = {platform::MakeUI4(0)};
    // Out-arguments CurrentTransportState, CurrentTransportStatus, CurrentSpeed.
    std::vector<WString> values;
    const platform::HRESULT hr = Invoke(AVTransport().get(), u"GetTransportInfo", args, 1, nullptr, &values);
    const WString text = values.empty() ? WString() : values.front();
    // Not an action it has (the service's description lacks it, or it answers "invalid action" or
    // "optional action not implemented"): a renderer without it is never asked again.
    if (hr == platform::UPNP_E_INVALID_ACTION || hr == platform::UPNP_E_DEVICE_ERROR ||
        platform::UpnpFaultCode(hr) == 602) {
        m_bNoTransportInfo.store(true);
    }
    // A successful answer with an empty state counts as a failure, and `state` is then left
    // untouched.
    if (platform::Failed(hr) || text.empty()) {
        return false;
    }
    if (state != nullptr) {
        *state = text;
    }
    return true;
}

// Carries over what another object for the renderer learned, so that refused metadata, a missing
// action or the format list need not be found out again.
void CMediaRenderer::TakeMetadataForm(const CMediaRenderer& before) {
    if (&before == this) {
        return;  // a search that found the same object again
    }
    m_bEmptyMetadata.store(before.m_bEmptyMetadata.load());
    m_bNoTransportInfo.store(before.m_bNoTransportInfo.load());
    // Copied under its lock, then taken under this one: never both at once.
    bool read = false;
    std::optional<std::string> list;
    std::optional<StreamForm> logged;
    {
        std::lock_guard theirs(before.m_sinkLock);
        read = before.m_bSinkRead;
        list = before.m_sinkList;
        logged = before.m_loggedForm;
    }
    // An unread list is not copied, so it cannot overwrite one this object has already read.
    if (read) {
        std::lock_guard mine(m_sinkLock);
        m_bSinkRead = true;
        m_sinkList = std::move(list);
        m_loggedForm = logged;
    }
}

// Asks the renderer once and then answers from memory. m_sinkReadLock is held across the request,
// so simultaneous callers wait for the one answer instead of each asking; m_sinkLock is held only
// to read or store it.
std::optional<std::string> CMediaRenderer::SinkProtocolInfo() {
    std::lock_guard reading(m_sinkReadLock);
    {
        std::lock_guard lock(m_sinkLock);
        if (m_bSinkRead) {
            return m_sinkList;
        }
    }
    std::optional<std::string> list;
    if (const std::shared_ptr<platform::IUPnPService> manager = ConnectionManager()) {
        // Out-arguments Source, then Sink.
        std::vector<WString> values;
        if (platform::Succeeded(Invoke(manager.get(), u"GetProtocolInfo", nullptr, 0, nullptr, &values)) &&
            values.size() >= 2) {
            list = platform::Narrow(values[1]);
        }
    }
    std::lock_guard lock(m_sinkLock);
    // Set even when the request failed or there is no ConnectionManager: the empty result is kept
    // too, and the renderer is not asked again.
    m_bSinkRead = true;
    m_sinkList = list;
    return list;
}

// Picks the form to stream from the one asked for and the renderer's list; the first call may wait
// on the network for that list.
StreamForm CMediaRenderer::StreamFormFor(const StreamForm& asked) {
    const StreamFormChoice choice = ChooseStreamForm(asked, SinkProtocolInfo());
    if (choice.fellBack) {
        bool first = false;
        {
            std::lock_guard lock(m_sinkLock);
            // An empty m_loggedForm differs from any form, so the first fallback is logged;
            // repeats of the same fallback stay silent until another form is chosen.
            first = m_loggedForm != choice.form;
            m_loggedForm = choice.form;
        }
        if (first) {
            const auto upper = [](StreamFormat format) {
                std::string name = StreamFormatName(format);
                for (char& c : name) {
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                }
                return name;
            };
            platform::LogLinef(platform::LogPriority::Notice,
                               "%s lists no %s at %u Hz among the formats it takes: it gets %s",
                               platform::Narrow(GetDisplayName()).c_str(), upper(asked.format).c_str(),
                               asked.rate, upper(choice.form.format).c_str());
        }
    }
    return choice.form;
}

// Takes no m_lock, so it does not wait behind a transport action. `volume` is written only on
// success.
bool CMediaRenderer::GetVolume(std::uint32_t& volume) {
    const std::shared_ptr<platform::IUPnPService> renderingControl = RenderingControl();
    if (renderingControl == nullptr) {
        return false;
    }
    const VARIANT args[] = {platform::MakeUI4(0), platform::MakeBSTR(u"Master")};
    std::uint32_t value = 0;
    if (platform::Failed(Invoke(renderingControl.get(), u"GetVolume", args, 2, &value))) {
        return false;
    }
    volume = value;
    return true;
}

void CMediaRenderer::SetVolume(int volume) {
    const std::shared_ptr<platform::IUPnPService> renderingControl = RenderingControl();
    if (renderingControl == nullptr) {
        return;
    }
    const VARIANT args[] = {
        platform::MakeUI4(0), platform::MakeBSTR(u"Master"),
        platform::MakeUI2(static_cast<std::uint16_t>(static_cast<unsigned>(volume) & 0xFFFFu))};
    Invoke(renderingControl.get(), u"SetVolume", args, 3, nullptr);
}

WString CMediaRenderer::GetHostPort() const {
    // Also keeps substr from starting beyond the end of a shorter string.
    if (m_strPresentationURL.size() <= kSchemeLength) {
        return WString();
    }
    WString rest = m_strPresentationURL.substr(kSchemeLength);
    // Cuts the path: "host:1400/desc.xml" becomes "host:1400", and text without a slash is kept
    // whole.
    const std::size_t slash = rest.find(u'/');
    if (slash != WString::npos) {
        rest.erase(slash);
    }
    return rest;
}

WString CMediaRenderer::GetHostAddress() const {
    WString hostPort = GetHostPort();
    const std::size_t colon = hostPort.find(u':');
    if (colon != WString::npos) {
        hostPort.erase(colon);
    }
    return hostPort;
}

// Prefers the address stored with the endpoints, which follows the renderer when it moves; the
// presentation URL is fixed at construction and serves only when none is known.
WString CMediaRenderer::GetNetworkAddress() const {
    WString address;
    {
        std::lock_guard endpoints(m_endpointLock);
        address = m_strNetworkAddress;
    }
    return address.empty() ? GetHostAddress() : address;
}

// The device is copied first so that the lookup runs outside m_endpointLock. An empty result means
// no local address was found, and the caller needs a fallback.
WString CMediaRenderer::GetLocalAddress() const {
    std::shared_ptr<platform::IUPnPDevice> device;
    {
        std::lock_guard endpoints(m_endpointLock);
        device = m_pDevice;
    }
    std::optional<WString> local;
    if (device == nullptr || platform::Failed(device->get_LocalAddress(&local))) {
        return WString();
    }
    return local.value_or(WString());
}

// Without a UDN the display name stands in, so two such devices are told apart by name, host and
// port.
WString CMediaRenderer::GetIdentity() const {
    return m_strUDN.empty() ? GetDisplayName() : m_strUDN;
}

WString CMediaRenderer::GetDisplayName() const {
    return m_strFriendlyName + u"(" + GetHostPort() + u")";
}
