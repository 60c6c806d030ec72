// One UPnP MediaRenderer on the network and the AV actions the program sends it.
//
// Ownership: renderers are shared (std::shared_ptr) between the control point's list, the dialog and
// the supervisor; a renderer that a list replacement dropped stays valid while anyone holds it.
// The renderer holds one reference to its device and to each of its two services.
//
// Threads: created, opened and named on the discovery thread; SetAVTransportURI, Stop, Play and
// GetTransportInfo are called from the supervisor, stop-sender and UI threads and serialised by m_lock; GetVolume and SetVolume are
// called from the UI thread and do not take m_lock. The name getters only read fields fixed after
// Open. TakeEndpoints runs on the discovery thread: the device and service pointers and the network
// address it replaces are guarded by m_endpointLock, held only to copy or swap them (never across a
// network call), so an action under way finishes on the endpoints it started with and the next one
// uses the new ones. GetNetworkAddress and GetLocalAddress may be called from any thread.
// Lock order: a caller may hold the control point's sequence lock when it calls in here (never its
// list lock); this class never calls out while holding m_lock except into its own services.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/stream_form.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/upnp.h"

class CMediaRenderer {
public:
    // Takes over the caller's reference to `device`; copies the presentation URL.
    CMediaRenderer(std::shared_ptr<platform::IUPnPDevice> device, const platform::WString& presentationURL);
    ~CMediaRenderer();
    CMediaRenderer(const CMediaRenderer&) = delete;
    CMediaRenderer& operator=(const CMediaRenderer&) = delete;

    bool Open();

    // Hands the renderer `url` with DIDL-Lite metadata for the stream (StreamMetadata). A renderer
    // that answers that with a UPnP fault is sent the same call once more with empty metadata; the
    // form it took is the one tried first from then on. When both are refused, or no answer comes,
    // false, and `error` (if given) receives the failure code of the last try.
    bool SetAVTransportURI(const platform::WString& url, platform::HRESULT* error = nullptr);
    // The same for a URL that sends `form` (the metadata's protocolInfo says it).
    bool SetAVTransportURI(const platform::WString& url, const StreamForm& form, platform::HRESULT* error = nullptr);
    bool Play(platform::HRESULT* error = nullptr);
    bool Stop();
    // The transport's state as the renderer reports it ("PLAYING", "STOPPED", "TRANSITIONING", ...).
    // False when no answer came, or when it has no such action: then it is not asked again
    // (HasTransportInfo turns false). An AVTransport action like the three above.
    bool GetTransportInfo(platform::WString* state);
    bool HasTransportInfo() const { return !m_bNoTransportInfo.load(); }
    bool GetVolume(std::uint32_t& volume);
    void SetVolume(int volume);

    // A search found this renderer again (same display name) as `found`: from now on its actions go
    // to the device and services `found` was opened on, which may be at another description
    // location or control URL (the device restarted on another port). `found` must have been opened.
    void TakeEndpoints(CMediaRenderer& found);
    // How often TakeEndpoints took a search's answer, and how often that answer came from other
    // endpoints (another description location or answering address). A start that failed before
    // either moved was made to the renderer as it still is.
    // Any thread.
    std::uint64_t TimesFoundAgain() const { return m_timesFoundAgain.load(); }
    std::uint64_t EndpointChanges() const { return m_endpointChanges.load(); }
    // A search found `before` again as this renderer (paired by UDN, by display name only without
    // one): it starts from the metadata form `before` found to work, and from what `before` read of
    // the formats it takes.
    void TakeMetadataForm(const CMediaRenderer& before);

    // The Sink list of its ConnectionManager's GetProtocolInfo, read at the first call and kept;
    // nullopt when the device has no ConnectionManager or did not answer.
    std::optional<std::string> SinkProtocolInfo();
    // The form of the stream this renderer gets when its settings ask for `asked`
    // (ChooseStreamForm on its Sink list). A renderer whose list does not take `asked` but another
    // form gets that, with one line on stderr the first time.
    StreamForm StreamFormFor(const StreamForm& asked);

    platform::WString GetDisplayName() const;
    // The name the device gives itself, as Open read it.
    platform::WString GetFriendlyName() const { return m_strFriendlyName; }
    // The device's unique device name as Open read it; empty when it reported none.
    platform::WString GetUDN() const { return m_strUDN; }
    // What pairs this renderer with itself across searches: its UDN, or its display name when it
    // has none.
    platform::WString GetIdentity() const;
    platform::WString GetHostPort() const;
    platform::WString GetHostAddress() const;
    // The address the renderer answered the search from and serves from, which is where its stream
    // request comes from: the client the HTTP server is to admit for it. Read by Open; a device that
    // cannot tell gives the presentation URL's host (GetHostAddress) instead.
    platform::WString GetNetworkAddress() const;
    // The local address through which this host reaches the renderer now (asked of the device at
    // each call, so a changed host address is seen); empty when no route reaches it.
    platform::WString GetLocalAddress() const;

private:
    // SetAVTransportURI with `metadata` (the DIDL-Lite form), then the empty form if refused.
    bool SendTransportURI(const platform::WString& url, const platform::WString& metadata, platform::HRESULT* error);
    bool ResolveService(const char16_t* serviceId, std::shared_ptr<platform::IUPnPService>& field);
    std::shared_ptr<platform::IUPnPService> AVTransport() const;
    std::shared_ptr<platform::IUPnPService> RenderingControl() const;
    // The failure code, or S_OK.
    // `strings`: where the string out-arguments go, in order (others as empty strings).
    platform::HRESULT Invoke(platform::IUPnPService* service, const char16_t* action,
                             const platform::VARIANT* args, int argCount, std::uint32_t* firstOut,
                             std::vector<platform::WString>* strings = nullptr);
    std::shared_ptr<platform::IUPnPService> ConnectionManager() const;

    std::shared_ptr<platform::IUPnPDevice> m_pDevice;
    std::shared_ptr<platform::IUPnPService> m_pAVTransport;
    std::shared_ptr<platform::IUPnPService> m_pRenderingControl;
    std::shared_ptr<platform::IUPnPService> m_pConnectionManager;  // null: the device has none
    platform::WString m_strPresentationURL;
    platform::WString m_strFriendlyName;
    platform::WString m_strUDN;
    platform::WString m_strNetworkAddress;  // empty: the device could not tell; under m_endpointLock
    // SetAVTransportURI sends empty metadata first (a renderer that refused DIDL-Lite and took the
    // empty form). Under m_lock; read by TakeMetadataForm on the discovery thread, hence atomic.
    std::atomic<bool> m_bEmptyMetadata{false};
    // It answered GetTransportInfo as an action it does not have.
    std::atomic<bool> m_bNoTransportInfo{false};
    std::atomic<std::uint64_t> m_timesFoundAgain{0};
    std::atomic<std::uint64_t> m_endpointChanges{0};
    platform::CriticalSection m_lock;
    mutable std::mutex m_endpointLock;  // guards the device, its services and m_strNetworkAddress
    std::mutex m_sinkReadLock;          // held across the one GetProtocolInfo
    mutable std::mutex m_sinkLock;      // guards the four below
    bool m_bSinkRead = false;
    std::optional<std::string> m_sinkList;
    std::optional<StreamForm> m_loggedForm;  // the fallback last written to stderr
};
